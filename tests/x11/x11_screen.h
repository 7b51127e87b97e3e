#pragma once
// The test's own connection to its X server: windows made, resized and destroyed as an application
// does, their contents read back (XGetImage) as I420 pictures, and the known pictures the tests
// draw and compare against. It installs no error handler of its own (the library's routes every
// connection's errors): the tests read only windows that exist and lie on the screen.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace x11test {

class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  // A mapped window with a black background at (x, y), as its handle.
  void* CreateWindow(int width, int height, int x = 0, int y = 0);
  void Resize(void* window, int width, int height);
  void Destroy(void* window);
  // The windows made on this connection outlive it (until the server ends).
  void KeepWindowsAfterClose();
  // The window's root (the handle of the whole screen).
  void* Root() const;
  // The window's contents from (x, y), width × height (even), as contiguous I420; empty when they
  // cannot be read.
  std::vector<uint8_t> ReadI420(void* window, int width, int height, int x = 0, int y = 0);
  // The R, G, B of one pixel of the window.
  std::array<int, 3> ReadPixel(void* window, int x, int y);
  // Shows an I420 picture over the whole screen, in a window that no window manager moves.
  void* ShowPicture(const std::vector<uint8_t>& i420, int width, int height);
  // Declares a monitor of that name and geometry on the screen (XRandR), or removes it.
  void AddMonitor(const std::string& name, int x, int y, int width, int height);
  void DeleteMonitor(const std::string& name);

 private:
  Display* display_ = nullptr;
};

// A smooth known picture (gradients with a differently tinted quarter each), contiguous I420.
std::vector<uint8_t> SmoothPicture(int width, int height);
// Four flat quarters: red top left, green top right, blue bottom left, white bottom right.
std::vector<uint8_t> QuarterPicture(int width, int height);
// libyuv's box-filtered scaling of a contiguous I420 picture; the part (x, y, w, h) of it when given.
std::vector<uint8_t> Scaled(const std::vector<uint8_t>& i420, int width, int height, int to_width,
                            int to_height, int x = 0, int y = 0, int w = 0, int h = 0);
// The picture mirrored left to right; turned by 180 degrees.
std::vector<uint8_t> Mirrored(const std::vector<uint8_t>& i420, int width, int height);
std::vector<uint8_t> Turned(const std::vector<uint8_t>& i420, int width, int height);
// PSNR over the three planes of two contiguous I420 pictures of one size (99 when equal).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The nearest of red, green, blue, white and black to an R, G, B triple: "red", ..., "black".
std::string ColourName(const std::array<int, 3>& rgb);

}  // namespace x11test
