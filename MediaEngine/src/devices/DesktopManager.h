#pragma once
// The engine's screen chooser: lists the screens of the device layer and keeps one screen per
// local channel. The choice is recorded and handed to the engine, which does not act on it.
#include <vector>

#include "IMediaDesktopManager.h"
#include "devices/ChannelChoices.h"
#include "rtc/device_info.h"

namespace strova {

class MediaEngine;

class DesktopManager : public IMediaDesktopManager {
 public:
  explicit DesktopManager(MediaEngine* engine);
  ~DesktopManager() override;

  int GetDeskTopCount() override;
  bool GetCurDeviceIndex(const char* channelId, int* index) override;
  bool SetCurDevice(const char* channelId, int index) override;
  bool GetDevice(int index, char* name, int64_t* id, bool* flag) override;

 private:
  void refreshLocked();

  MediaEngine* const m_engine;    // not owned
  ChannelChoices m_channelIndex;  // its mutex also guards the screen list
  std::vector<rtc::DesktopDeviceInfo::DeviceName> m_desktopInfo;
};

}  // namespace strova
