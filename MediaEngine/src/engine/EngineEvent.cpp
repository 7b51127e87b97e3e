#include "engine/EngineEvent.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/EngineEventTable.h"

namespace strova {
namespace {

// nlohmann's objects keep their keys in std::map order (byte order). Text that is not valid
// UTF-8 is written with replacement characters instead of failing.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

EngineEvent::EngineEvent(int event)
    : m_event(event),
      m_ts(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count()) {}

std::string EngineEvent::attributeJson() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : m_attr) object[key] = value;
  object["desc"] = EngineEventTable::name(m_event);
  return compact(object);
}

std::string EngineEvent::fullJson() const {
  nlohmann::json object = nlohmann::json::object();
  object["event"] = m_event;
  object["desc"] = EngineEventTable::name(m_event);
  object["level"] = m_level;
  object["ts"] = m_ts;
  object["msg"] = m_msg;
  if (!m_attr.empty()) {
    nlohmann::json attr = nlohmann::json::object();
    for (const auto& [key, value] : m_attr) attr[key] = value;
    object["attr"] = attr;
  }
  return compact(object);
}

}  // namespace strova
