#pragma once
// The console's own X11 windows on the display named by DISPLAY, one per connected stream: their
// handles go to KELO_setWindows, the library draws the streams' video into them, and the console
// writes a screenshot of each (what the window shows, read back from the server) as a PNG file.
// Used from the console's main thread only. Another X client may destroy a window at any time:
// the console's connection then ignores the server's errors about it (Xlib's default handler
// would end the process), and the window is left out from then on.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

class ConsoleWindows {
 public:
  // count windows of width × height side by side, titled with their captions; null when no display
  // can be opened.
  static std::unique_ptr<ConsoleWindows> Open(const std::vector<std::string>& captions, int width,
                                              int height);
  ~ConsoleWindows();  // destroys the windows
  ConsoleWindows(const ConsoleWindows&) = delete;
  ConsoleWindows& operator=(const ConsoleWindows&) = delete;

  const std::string& display_name() const { return name_; }
  // The window's handle, as KELO_setWindows takes it.
  void* Handle(int window) const;
  // Waits until the window shows a picture (not its black background); false on time-out or
  // when the window was destroyed.
  bool WaitShowing(int window, std::chrono::seconds timeout);
  // Writes what the window shows as a PNG file; its size, or {0, 0} on failure.
  std::pair<int, int> Screenshot(int window, const std::string& path);
  // Whether another X client destroyed the window.
  bool Gone(int window);
  // The windows destroyed by another X client since the last call.
  std::vector<int> NewlyGone();

 private:
  ConsoleWindows() = default;
  Display* display_ = nullptr;
  std::string name_;
  // Reads the server's events: destroyed windows are marked.
  void ReadEvents();
  std::vector<unsigned long> windows_;
  std::vector<bool> gone_;      // destroyed by another client
  std::vector<bool> reported_;  // returned by NewlyGone
  int width_ = 0, height_ = 0;
};
