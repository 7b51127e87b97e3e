#include "road_window_watch.h"

#include <cstdlib>
#include <vector>

#include "kelo_remote.h"
#include "x11_screen.h"

namespace road {
namespace {

using namespace std::chrono_literals;

// The X11 window: a quarter of the clip's 1280x720, the library scaling the pictures into it.
constexpr int kWidth = 320, kHeight = 180;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

WindowWatch::WindowWatch(App& app, int window) : app_(app), window_(window) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  screen_ = std::make_unique<x11test::Screen>(display);
  if (!screen_->ok()) return;
  handle_ = screen_->CreateWindow(kWidth, kHeight);
  int slots[] = {window_};
  void* windows[] = {handle_};
  KELO_setWindows(slots, windows, 1);
}

WindowWatch::~WindowWatch() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (!handle_) return;
  // The library draws no more into it before it goes.
  int slots[] = {window_};
  void* none[] = {nullptr};
  KELO_setWindows(slots, none, 1);
  screen_->Destroy(handle_);
}

void WindowWatch::Start() {
  if (!handle_) return;
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  stop_ = false;
  frame_ns_ = drawn_ns_ = 0;
  app_.AwaitFirstFrame(window_);
  watcher_ = std::thread([this] {
    std::vector<uint8_t> last = screen_->ReadI420(handle_, kWidth, kHeight);
    while (!stop_.load()) {
      std::vector<uint8_t> now = screen_->ReadI420(handle_, kWidth, kHeight);
      const int64_t at = NowNs();
      // The frame came before this picture was read, and the picture is another one.
      const int64_t first = app_.FirstFrameNs(window_);
      if (first != 0 && !now.empty() && now != last) {
        frame_ns_ = first;
        drawn_ns_ = at;
        return;
      }
      last = std::move(now);
      std::this_thread::sleep_for(2ms);
    }
  });
}

std::optional<double> WindowWatch::Wait(std::chrono::seconds limit) {
  if (!handle_) return std::nullopt;
  const auto end = Clock::now() + limit;
  while (drawn_ns_.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (drawn_ns_.load() == 0) return std::nullopt;
  return static_cast<double>(drawn_ns_.load() - frame_ns_.load()) / 1e6;
}

}  // namespace road
