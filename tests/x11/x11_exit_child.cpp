// A program that ends while its windows are being drawn into, as an application closes: it makes
// windows on DISPLAY, has the library draw into them until pictures are shown, destroys them (the
// drawing threads then close their connections) and returns from main at once. Exit status 0
// when it ended cleanly; 2 when the set-up failed.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "render_registry.h"
#include "rtc/media_types.h"
#include "x11/window_registry.h"
#include "x11_screen.h"

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 2;
  x11test::Screen screen(display);
  if (!screen.ok()) return 2;
  // Four windows, as a console shows four streams: four drawing threads closing at once.
  std::vector<void*> windows;
  for (int w = 0; w < 4; ++w) windows.push_back(screen.CreateWindow(160, 120, 160 * w, 0));
  const std::vector<uint8_t> picture = x11test::SmoothPicture(320, 240);
  rtc::RemoteRenderParam param;
  for (void* window : windows) {
    bool shown = false;
    // Up to 15 s for the first picture: the X server and the drawing thread share a busy machine
    // with the other tests (4 s were once not enough).
    for (int i = 0; i < 750 && !shown; ++i) {
      nodrix::RenderIntoWindow(window, 1, false, picture.data(), 320, 240, param);
      shown = nodrix::x11::WaitPresented(window, 0, std::chrono::milliseconds(20));
    }
    if (!shown) return 2;
  }
  for (void* window : windows) screen.Destroy(window);
  for (void* window : windows) nodrix::RenderIntoWindow(window, 1, false, picture.data(), 320, 240, param);
  return 0;
}
