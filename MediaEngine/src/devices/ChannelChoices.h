#pragma once
// The per-channel device choices of the camera and screen managers: channel id to device index,
// guarded by a recursive mutex that is never held while the engine is called.
#include <map>
#include <mutex>
#include <string>

namespace strova {

class ChannelChoices {
 public:
  explicit ChannelChoices(const char* className) : m_className(className) {}

  // GetCurDeviceIndex of both managers: false for an empty channel id or one never chosen.
  bool get(const char* channelId, int* index);
  void set(const std::string& channelId, int index);
  // The lock also guards the owner's own state where it must change together with a choice.
  std::recursive_mutex& mutex() { return m_mutex; }

 private:
  const char* const m_className;
  std::recursive_mutex m_mutex;
  std::map<std::string, int> m_channelIndex;
};

}  // namespace strova
