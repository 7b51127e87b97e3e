#pragma once
// The monitors of the display named by DISPLAY (XRandR) and the capture of one of them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/media_types.h"

namespace nodrix {
namespace x11 {

struct Monitor {
  uint64_t id = 0;  // the server's atom of its name
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  // What a person sees in a device list: the name and the geometry, e.g. "DP-1 1920x1080+0+0".
  std::string Label() const;
};

// One entry per monitor (XRandR 1.5), in the server's order; a server without monitor records
// gives one entry for its screen. Empty without a display.
std::vector<Monitor> ListMonitors();

// Reads one monitor's picture on a connection of its own: through MIT-SHM, or plain image reads
// where the server has no shared memory for us.
class MonitorCapture {
 public:
  // Null (and a log line) when the display cannot be opened.
  static std::unique_ptr<MonitorCapture> Open(const Monitor& monitor);
  ~MonitorCapture();

  // Reads the monitor into frame: I420 of the monitor's size rounded down to even, in a buffer of
  // the capture's own that stays valid until the next call. The monitor is looked up again about
  // once a second: a resized one is followed. False, with one log line, once the monitor or the
  // display is gone; every later call is false at once.
  bool Grab(rtc::VideoFrame* frame);

 private:
  struct State;
  explicit MonitorCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace x11
}  // namespace nodrix
