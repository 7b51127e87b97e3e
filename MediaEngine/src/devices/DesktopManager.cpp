/*
 * Lists the screens and ties one to each channel. GetDeskTopCount renews the list, GetDevice fills
 * it only when empty, and SetCurDevice takes it as it stands. ChannelChoices stores the list
 * position, while the engine receives the screen's own id. One recursive mutex covers both the
 * list and the choices.
 */
#include "devices/DesktopManager.h"

#include "base/c_text.h"
#include "devices/DeviceText.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"

namespace strova {

DesktopManager::DesktopManager(MediaEngine* engine) : m_engine(engine), m_channelIndex("DesktopManager") {}

DesktopManager::~DesktopManager() = default;

// The caller must hold the mutex of m_channelIndex, since the list is emptied before it is filled
// again.
void DesktopManager::refreshLocked() {
  m_desktopInfo.clear();
  rtc::DesktopDeviceInfo::DesktopDevices(&m_desktopInfo);
}

int DesktopManager::GetDeskTopCount() {
  std::lock_guard<std::recursive_mutex> lock(m_channelIndex.mutex());
  refreshLocked();
  const int count = static_cast<int>(m_desktopInfo.size());
  LOG_INFO("GetDeskTopCount:" << count);
  return count;
}

bool DesktopManager::GetCurDeviceIndex(const char* channelId, int* index) {
  return m_channelIndex.get(channelId, index);
}

bool DesktopManager::SetCurDevice(const char* channelId, int index) {
  if (isEmpty(channelId)) {
    LOG_ERROR("channelId is empty");
    return false;
  }
  int64_t screenId = 0;
  {
    // The list is the one of the last enumeration; it is not refreshed here.
    std::lock_guard<std::recursive_mutex> lock(m_channelIndex.mutex());
    LOG_INFO("SetCurDevice deviceIndex:" << index << " channelId:" << channelId
                                         << " number of desktop:" << m_desktopInfo.size());
    // A negative index becomes a large unsigned one and is refused here too. With no earlier
    // enumeration the list is empty and every index fails.
    if (static_cast<uint32_t>(index) >= m_desktopInfo.size()) return false;
    // Done under the same lock as the range check, so the list cannot be renewed between the
    // check, the recorded position and the id read next.
    m_channelIndex.set(channelId, index);
    screenId = m_desktopInfo[static_cast<size_t>(index)].id;
  }
  // The id was copied out so that this call can run with the lock released.
  if (m_engine != nullptr) m_engine->setDesktopIndex(channelId, screenId);
  return true;
}

// Any of the output pointers may be null. On failure name is emptied, but id and flag keep their
// earlier contents.
bool DesktopManager::GetDevice(int index, char* name, int64_t* id, bool* flag) {
  clearDeviceText(name);
  std::lock_guard<std::recursive_mutex> lock(m_channelIndex.mutex());
  if (m_desktopInfo.empty()) refreshLocked();
  if (static_cast<uint32_t>(index) >= m_desktopInfo.size()) {
    LOG_INFO("m_desktopInfo size:" << m_desktopInfo.size() << " less than desktopIndex:" << index);
    return false;
  }
  const auto& screen = m_desktopInfo[static_cast<size_t>(index)];
  if (flag != nullptr) *flag = screen.primary;
  copyDeviceText(screen.name, name);
  if (id != nullptr) *id = screen.id;
  return true;
}

}  // namespace strova
