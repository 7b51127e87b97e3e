#pragma once
// One window of the road shown in an X11 window of its own, on the X server DISPLAY names (the road
// run's Xvfb), and timed: from the frame callback's first frame after a mark to the first change of
// the X11 window's pictures after that frame (read back every few milliseconds).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "road_app.h"

namespace x11test {
class Screen;
}

namespace road {

class WindowWatch {
 public:
  // The X11 window for road window `window` (KELO_setWindows); ok() false without an X server.
  WindowWatch(App& app, int window);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  bool ok() const { return handle_ != nullptr; }
  // From now on: the window's next frame, and the X11 window's first new picture after it.
  void Start();
  // Milliseconds from that frame to that picture once both came within limit; nothing otherwise.
  std::optional<double> Wait(std::chrono::seconds limit);

 private:
  App& app_;
  int window_;
  std::unique_ptr<x11test::Screen> screen_;
  void* handle_ = nullptr;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> frame_ns_{0}, drawn_ns_{0};
};

}  // namespace road
