/*
 * Keeps a cached list of audio devices and the current choice, and passes new choices to the
 * engine through the hooks in Kind. getDeviceCount renews the list, getDevice fills it only when
 * empty, and setCurDevice uses it as it stands, so a list position refers to the last enumeration.
 * The chosen index and the chosen name are tracked independently. State changes happen under the
 * mutex, and the hooks run after it is released.
 */
#include "devices/AudioDeviceChooser.h"

#include "devices/DeviceText.h"
#include "log/engine_log.h"

// Calls the member fn, so it works only inside this class's methods.
#define CHOOSER_LOG(level, operation, expr) STROVA_LOG_AS(level, fn(operation), expr)

namespace strova {

AudioDeviceChooser::AudioDeviceChooser(Kind kind)
    : m_kind(std::move(kind)), m_deviceInfo(rtc::AudioDeviceInfo::CreateDeviceInfo()) {}

AudioDeviceChooser::~AudioDeviceChooser() = default;

std::string AudioDeviceChooser::fn(const char* operation) const {
  return std::string(m_kind.className) + "::" + operation;
}

// The caller must hold m_mutex. Without a device layer the list ends up empty, so the count is 0
// and lookups by position fail.
void AudioDeviceChooser::refreshLocked() {
  m_devices.clear();
  if (!m_deviceInfo) return;
  if (m_kind.recording) {
    m_deviceInfo->RecordingDevices(&m_devices);
  } else {
    m_deviceInfo->PlayoutDevices(&m_devices);
  }
}

int AudioDeviceChooser::getDeviceCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  refreshLocked();
  const int count = static_cast<int>(m_devices.size());
  CHOOSER_LOG(kLogInfo, "GetDeviceCount", "GetDeviceCount:" << count);
  return count;
}

bool AudioDeviceChooser::getCurDeviceIndex(int* index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  CHOOSER_LOG(kLogInfo, "GetCurDeviceIndex", "GetCurDeviceIndex:" << m_curIndex);
  if (index != nullptr) *index = m_curIndex;
  return true;
}

bool AudioDeviceChooser::setCurDevice(int index) {
  int deviceIndex = 0;
  {
    // The list is the one of the last enumeration; it is not refreshed here.
    std::lock_guard<std::mutex> lock(m_mutex);
    CHOOSER_LOG(kLogInfo, "SetCurDevice",
                "SetCurDevice deviceIndex:" << index << " curIndex" << m_curIndex
                                            << " number of device:" << m_devices.size());
    if (index == m_curIndex) return true;
    // The cast turns a negative index into a huge one: -1 becomes 4294967295, so one comparison
    // covers both ends.
    if (static_cast<uint32_t>(index) >= m_devices.size()) return false;
    m_curIndex = index;
    // The position in the list and the device's own index may differ; the latter is copied out
    // under the lock because the engine is called after it is released.
    deviceIndex = m_devices[static_cast<size_t>(index)].index;
  }
  if (m_kind.applyIndex) m_kind.applyIndex(deviceIndex);
  return true;
}

// The name is recorded and handed on without a lookup in the list, so a true result does not say
// that such a device exists.
bool AudioDeviceChooser::setCurDeviceName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    CHOOSER_LOG(kLogError, "SetCurDeviceName", "invalidate audio input deviceName");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kind.countInNameLine) {
      CHOOSER_LOG(
          kLogInfo, "SetCurDeviceName",
          "SetCurDeviceName:" << name << " curName" << m_curName << " number of device:" << m_devices.size());
    } else {
      CHOOSER_LOG(kLogInfo, "SetCurDeviceName", "SetCurDeviceName:" << name << " curName" << m_curName);
    }
    // Repeating the current name succeeds without calling the engine again.
    if (m_curName == name) return true;
    m_curName = name;
  }
  if (m_kind.applyName) m_kind.applyName(name);
  return true;
}

bool AudioDeviceChooser::getDevice(int index, char* name, char* id) {
  // Cleared before the lookup so that a refused index leaves empty texts instead of old buffer
  // contents.
  clearDeviceText(name);
  clearDeviceText(id);
  std::lock_guard<std::mutex> lock(m_mutex);
  // A list that is already filled is kept, so positions stay the same while the application walks
  // through them after a count.
  if (m_devices.empty()) refreshLocked();
  if (static_cast<uint32_t>(index) >= m_devices.size()) {
    CHOOSER_LOG(kLogInfo, "GetDevice",
                m_kind.listName << " size:" << m_devices.size() << " less than nIndex:" << index);
    return false;
  }
  const auto& device = m_devices[static_cast<size_t>(index)];
  copyDeviceText(device.name, name);
  copyDeviceText(device.id, id);
  return true;
}

}  // namespace strova
