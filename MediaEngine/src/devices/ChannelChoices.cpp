/*
 * Looks up and stores the device index chosen for each channel id, under one mutex shared with the
 * owning manager. The class name passed by the owner only labels the log lines.
 */
#include "devices/ChannelChoices.h"

#include "log/engine_log.h"

namespace strova {

bool ChannelChoices::get(const char* channelId, int* index) {
  const std::string function = std::string(m_className) + "::GetCurDeviceIndex";
  if (channelId == nullptr || channelId[0] == '\0') {
    STROVA_LOG_AS(kLogError, function, "channelId is empty");
    return false;
  }
  STROVA_LOG_AS(kLogInfo, function, " channelId:" << channelId);
  if (index == nullptr) return true;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_channelIndex.find(channelId);
  if (it == m_channelIndex.end()) {
    STROVA_LOG_AS(kLogError, function, "can't find channelId:" << channelId);
    return false;
  }
  *index = it->second;
  return true;
}

// Adds the channel or replaces its earlier choice. The mutex is recursive so that an owner already
// holding mutex(), as DesktopManager::SetCurDevice does, can call this.
void ChannelChoices::set(const std::string& channelId, int index) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_channelIndex[channelId] = index;
}

}  // namespace strova
