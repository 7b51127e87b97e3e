#pragma once
// A numbered engine event with a level, a time, free text and text attributes, delivered to
// the observer as JSON.
#include <cstdint>
#include <map>
#include <string>

namespace strova {

class EngineEvent {
 public:
  explicit EngineEvent(int event);

  void setLevel(int level) { m_level = level; }
  void setAttr(const std::string& key, const std::string& value) { m_attr[key] = value; }
  void setAttr(const std::string& key, int value) { m_attr[key] = std::to_string(value); }

  int level() const { return m_level; }
  int event() const { return m_event; }
  int64_t ts() const { return m_ts; }
  const std::string& msg() const { return m_msg; }
  const std::map<std::string, std::string>& attr() const { return m_attr; }

  // The attributes plus "desc" (the event's name), compact, keys in byte order.
  std::string attributeJson() const;
  // "attr" (only when there are attributes), "desc", "event", "level", "msg", "ts".
  std::string fullJson() const;

 private:
  int m_level = 1;
  int m_event;
  int64_t m_ts;
  std::string m_msg;
  std::map<std::string, std::string> m_attr;
};

}  // namespace strova
