#pragma once
// The screens a connection captures by list position: the X11 monitors of the display named by
// DISPLAY first, then the virtual screens (the declared ones, or the default virtual desktop).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtc/device_info.h"
#include "picture_source.h"
#include "rtc/media_types.h"

namespace nodrix {

// Fills frame with picture n of a capture (the buffer is the source's own, valid until its next
// call; frame->timestamp comes preset to the capture's clock, which a source may replace by its
// own): kPicture, kNone when no picture is ready (the next tick asks again), kLost once the device
// is gone, which ends the capture.
using FrameSource = std::function<PictureSource::Result(uint64_t n, rtc::VideoFrame* frame)>;

// The screen list, as rtc::DesktopDeviceInfo::DesktopDevices gives it: monitors named with their
// geometry ("name WxH+X+Y"), the primary one flagged.
void ListScreens(std::vector<rtc::DesktopDeviceInfo::DeviceName>* out);

struct ScreenChoice {
  bool found = false;
  std::string name;
  FrameSource monitor;            // an X11 monitor's capture; empty for a virtual screen
  uint64_t virtual_position = 0;  // the position in the virtual list otherwise
};
// The screen at that list position.
ScreenChoice ChooseScreen(uint64_t position);

}  // namespace nodrix
