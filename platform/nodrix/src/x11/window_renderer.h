#pragma once
// Draws the pictures handed to one X11 window, on a thread of its own with its own connection to
// the display. The thread that hands a picture over only copies it into the window's one waiting
// slot (a newer picture replaces one not yet drawn), so a decoding thread is never held longer than
// that copy. The drawing thread scales the picture to the window's current size with the render
// parameters (FramePainter) and puts it into the window through MIT-SHM, or through plain image
// transfers where the server has no shared memory for us. It follows the window's size and redraws
// after a resize or an exposure. A window destroyed by its owner, or a lost display, ends the
// thread with one log line; nothing is drawn into the window again.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/media_types.h"

namespace nodrix {
namespace x11 {

class WindowRenderer {
 public:
  enum class State { kStarting, kDrawing, kClosed, kLost };

  WindowRenderer(const std::string& display_name, unsigned long window);
  ~WindowRenderer();
  WindowRenderer(const WindowRenderer&) = delete;
  WindowRenderer& operator=(const WindowRenderer&) = delete;

  // Copies the contiguous I420 picture into the waiting slot; false (nothing taken) once the
  // window is closed or the display lost.
  bool Submit(const uint8_t* i420, int width, int height, const rtc::RemoteRenderParam& param);
  State state() const { return state_.load(); }
  // Pictures put into the window so far.
  uint64_t presented() const { return presented_.load(); }

 private:
  struct Target;
  void Run();
  void Wake();

  const std::string display_name_;
  const unsigned long window_;
  int wake_fd_ = -1;
  std::mutex mu_;
  bool stop_ = false;                  // under mu_
  bool waiting_ = false;               // under mu_: a picture is in the slot
  std::vector<uint8_t> slot_;          // under mu_
  int slot_width_ = 0, slot_height_ = 0;
  rtc::RemoteRenderParam slot_param_;  // under mu_
  std::atomic<State> state_{State::kStarting};
  std::atomic<uint64_t> presented_{0};
  std::thread thread_;
};

}  // namespace x11
}  // namespace nodrix
