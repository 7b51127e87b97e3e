#pragma once
// The engine's camera chooser: lists the cameras of the device layer and keeps one camera index
// per local channel, handing each choice to the engine, which gives it to the channel's track.
#include <memory>

#include "IMediaDeviceManager.h"
#include "devices/ChannelChoices.h"
#include "rtc/device_info.h"

namespace strova {

class MediaEngine;

class VideoDeviceManager : public IMediaDeviceManager {
 public:
  explicit VideoDeviceManager(MediaEngine* engine);
  ~VideoDeviceManager() override;

  int GetDeviceCount() override;
  bool GetCurDeviceIndex(const char* channelId, int* index) override;
  bool SetCurDevice(const char* channelId, int index) override;
  int GetDevice(int index, char* name, char* id) override;

 private:
  std::unique_ptr<rtc::VideoDeviceInfo> m_videoDeviceInfo;  // may be null
  MediaEngine* const m_engine;                              // not owned
  ChannelChoices m_channelIndex;
};

}  // namespace strova
