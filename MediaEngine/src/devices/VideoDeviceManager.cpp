/*
 * Answers camera queries directly from the device layer and remembers one camera index per
 * channel. No list is cached, so each count and name reflects the device layer at the time of the
 * call. The device layer object may be null, and the methods that use it test for that first. Only
 * the per-channel choices are guarded by a mutex.
 */
#include "devices/VideoDeviceManager.h"

#include "base/c_text.h"
#include "devices/DeviceText.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"

namespace strova {

VideoDeviceManager::VideoDeviceManager(MediaEngine* engine)
    : m_videoDeviceInfo(rtc::VideoDeviceInfo::CreateDeviceInfo()),
      m_engine(engine),
      m_channelIndex("VideoDeviceManager") {}

VideoDeviceManager::~VideoDeviceManager() = default;

int VideoDeviceManager::GetDeviceCount() {
  if (!m_videoDeviceInfo) {
    LOG_INFO("m_videoDeviceInfo empty");
    return 0;
  }
  const int count = static_cast<int>(m_videoDeviceInfo->NumberOfDevices());
  LOG_INFO("Get video count:" << count);
  return count;
}

bool VideoDeviceManager::GetCurDeviceIndex(const char* channelId, int* index) {
  return m_channelIndex.get(channelId, index);
}

// Fails only for an empty channel id or a missing device layer; an index out of range is replaced,
// not refused.
bool VideoDeviceManager::SetCurDevice(const char* channelId, int index) {
  if (isEmpty(channelId)) {
    LOG_ERROR("channelId is empty");
    return false;
  }
  if (!m_videoDeviceInfo) {
    LOG_ERROR("m_videoDeviceInfo is empty");
    return false;
  }
  const uint32_t count = m_videoDeviceInfo->NumberOfDevices();
  LOG_INFO("SetCurDevice deviceIndex:" << index << " channelId:" << channelId
                                       << " number of device:" << count);
  // A negative index becomes a large unsigned one and also falls back to 0. With no cameras at
  // all, 0 is still recorded and passed on.
  if (static_cast<uint32_t>(index) >= count) {
    LOG_WARN("device index:" << index << ">= NumberOfDevices:" << count << " ret to 0");
    index = 0;
  }
  // Recorded after the fallback, so GetCurDeviceIndex reports the index in use, not the one asked
  // for.
  m_channelIndex.set(channelId, index);
  if (m_engine != nullptr) m_engine->setVideoCaptureIndex(channelId, index);
  return true;
}

// The int result serves as a flag: 1 for success, 0 for failure. Non-null name and id buffers must
// hold kDeviceTextSize bytes, the size given to the device layer.
int VideoDeviceManager::GetDevice(int index, char* name, char* id) {
  if (!m_videoDeviceInfo) {
    LOG_INFO("m_videoDeviceInfo empty");
    return false;
  }
  clearDeviceText(name);
  clearDeviceText(id);
  const int result = m_videoDeviceInfo->GetDeviceName(static_cast<uint32_t>(index), name, kDeviceTextSize, id,
                                                      kDeviceTextSize, nullptr, 0);
  // Streaming a null char pointer is undefined, so missing buffers are logged as empty texts.
  LOG_INFO("GetDevice index:" << index << " deviceName:" << (name ? name : "") << " deviceID;"
                              << (id ? id : ""));
  // The device layer reports success as 0, which is turned round here for the caller.
  return result == 0;
}

}  // namespace strova
