#pragma once
// Draws the pictures handed to one X11 window. The window has a drawing thread of its own with its
// own connection to the display, and one image of the window's size (MIT-SHM where the server
// offers it, else plain image transfers).
//
// A picture of the window's size, shown unturned and unmirrored, handed over while the image is
// free is converted into it (libyuv) on the thread that hands it over, and the drawing thread puts
// it into the window. Any other picture, or one that comes while the image is busy (being put, or
// made anew after a resize), is copied into the window's one waiting slot (a newer picture replaces
// one not yet drawn), and the drawing thread paints it: scaled to the window with the render
// parameters (FramePainter). Either way the thread that hands a picture over is held for one
// conversion or one copy, never for the server nor for scaling.
//
// The drawing thread follows the window's size (ConfigureNotify) and puts the image again when the
// window is exposed. A window destroyed by its owner, or a lost display, ends the thread with one
// log line; nothing is drawn into the window again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/media_types.h"
#include "x11/frame_painter.h"

namespace nodrix {
namespace x11 {

class ShmImage;

class WindowRenderer {
 public:
  enum class State { kStarting, kDrawing, kClosed, kLost };

  WindowRenderer(const std::string& display_name, unsigned long window);
  ~WindowRenderer();
  WindowRenderer(const WindowRenderer&) = delete;
  WindowRenderer& operator=(const WindowRenderer&) = delete;

  // Paints the contiguous I420 picture into the window's image, or copies it into the waiting
  // slot; false (nothing taken) once the window is closed or the display lost.
  bool Submit(const uint8_t* i420, int width, int height, const rtc::RemoteRenderParam& param);
  State state() const { return state_.load(); }
  // Pictures put into the window so far.
  uint64_t presented() const { return presented_.load(); }
  // Waits until more than count pictures were put into the window, or the window or the display
  // ended; whether more were.
  bool WaitPresented(uint64_t count, std::chrono::milliseconds timeout);
  // Asks the drawing thread to end and waits up to timeout for it; whether it has ended (then the
  // destructor joins it at once).
  bool StopWithin(std::chrono::milliseconds timeout);

 private:
  // Who has the image: nobody (kFree: a caller may paint into it), a caller painting (kPainting),
  // nobody with a painted picture waiting to be put (kPainted), the drawing thread (kBusy), or no
  // image of the window's size (kNone).
  enum class ImageState { kNone, kFree, kPainting, kPainted, kBusy };
  struct Target;
  void Run();
  void Wake();

  const std::string display_name_;
  const unsigned long window_;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable painted_cv_;  // a caller's painting ended
  bool stop_ = false;                   // under mu_
  bool waiting_ = false;                // under mu_: a picture is in the slot
  std::vector<uint8_t> slot_;           // under mu_
  int slot_width_ = 0, slot_height_ = 0;
  rtc::RemoteRenderParam slot_param_;           // under mu_
  ImageState image_state_ = ImageState::kNone;  // under mu_
  // The window's image and its painter: used by whoever image_state_ names.
  std::unique_ptr<ShmImage> image_;
  FramePainter painter_;
  std::atomic<State> state_{State::kStarting};
  std::atomic<uint64_t> presented_{0};
  std::mutex presented_mu_;
  std::condition_variable presented_cv_;
  bool ended_ = false;  // under presented_mu_: the drawing thread has returned
  std::thread thread_;
};

}  // namespace x11
}  // namespace nodrix
