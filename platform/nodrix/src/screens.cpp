/*
 * Puts X11 monitors and virtual screens into one numbering, monitors first, in both functions,
 * which ask for the monitors afresh, so a position can mean another screen once a monitor has come
 * or gone.
 */
#include "screens.h"

#include <memory>
#include <string>

#include "virtual_devices.h"
#include "x11/screen_capture.h"

namespace nodrix {

void ListScreens(std::vector<rtc::DesktopDeviceInfo::DeviceName>* out) {
  for (const x11::Monitor& m : x11::ListMonitors()) {
    out->push_back({static_cast<int64_t>(m.id), m.Label(), m.primary});
  }
  VirtualScreens(out);
}

ScreenChoice ChooseScreen(uint64_t position) {
  ScreenChoice choice;
  const std::vector<x11::Monitor> monitors = x11::ListMonitors();
  if (position < monitors.size()) {
    const x11::Monitor& m = monitors[static_cast<size_t>(position)];
    std::shared_ptr<x11::MonitorCapture> capture = x11::MonitorCapture::Open(m);
    if (!capture) return choice;
    choice.found = true;
    choice.name = m.Label();
    // The shared pointer keeps the capture open while a copy of this source lives.
    choice.monitor = [capture](uint64_t, rtc::VideoFrame* frame) {
      return capture->Grab(frame) ? PictureSource::kPicture : PictureSource::kLost;
    };
    return choice;
  }
  // With two monitors, position 3 becomes virtual position 1.
  choice.virtual_position = position - monitors.size();
  choice.found = IsScreen(choice.virtual_position);
  choice.name = "virtual screen " + std::to_string(choice.virtual_position);
  return choice;
}

}  // namespace nodrix
