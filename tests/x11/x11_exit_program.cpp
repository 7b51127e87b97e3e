// A program that draws into an X11 window through nodrix, destroys the window and returns from main
// at once, while the window's drawing thread notices the window going: the process must end with
// status 0 (the drawing thread is ended before Xlib's own finalizers run).
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "render_registry.h"
#include "rtc/media_types.h"
#include "x11/window_registry.h"

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 160, 90, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
  std::vector<uint8_t> picture(320 * 180 * 3 / 2, 128);
  rtc::RemoteRenderParam param;
  for (int i = 0; i < 500 && nodrix::x11::PresentedFrames(handle) < 1; ++i) {
    nodrix::RenderIntoWindow(handle, 7, false, picture.data(), 320, 180, param);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (nodrix::x11::PresentedFrames(handle) < 1) {
    std::fprintf(stderr, "nothing was drawn\n");
    return 3;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  std::printf("window destroyed\n");
  return 0;
}
