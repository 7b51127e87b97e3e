/*
 * Opens a row of fixed-size X11 windows, notices when one is destroyed and reads their pixels back
 * for screenshots. Destruction is learnt from DestroyNotify events, which ReadEvents drains into
 * gone_; Gone, NewlyGone and the destructor call it before looking at the flags. The vectors
 * windows_, gone_ and reported_ share one index, the window number that callers pass, so they must
 * grow together.
 */
#include "x11_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <thread>

#include "png_snapshot.h"

namespace {

// The R, G, B of every pixel of an image, whatever the visual's masks.
std::vector<uint8_t> Rgb(XImage* image) {
  // Counts the zero bits below a colour mask: 0xff0000 gives 16. Testing mask itself ends the loop
  // for an empty mask, which gives 0.
  auto shift = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      rgb.push_back(static_cast<uint8_t>((p & image->red_mask) >> rs));
      rgb.push_back(static_cast<uint8_t>((p & image->green_mask) >> gs));
      rgb.push_back(static_cast<uint8_t>((p & image->blue_mask) >> bs));
    }
  }
  return rgb;
}

// The console's connection is the only one of its own: an error (a request about a window another
// client destroyed) is ignored instead of ending the process. Installed before the library opens
// connections of its own, whose errors the library routes itself and passes others on to this one.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<ConsoleWindows> ConsoleWindows::Open(const std::vector<std::string>& captions, int width,
                                                     int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  XSetErrorHandler(&IgnoreError);
  std::unique_ptr<ConsoleWindows> w(new ConsoleWindows);
  w->display_ = display;
  w->name_ = DisplayString(display);
  w->width_ = width;
  w->height_ = height;
  const int screen = DefaultScreen(display);
  for (size_t i = 0; i < captions.size(); ++i) {
    // A 20-pixel gap between neighbours: at width 640 the windows are placed at x = 0 and 660.
    const int x = static_cast<int>(i) * (width + 20);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, 0,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                        BlackPixel(display, screen), BlackPixel(display, screen));
    XStoreName(display, window, captions[i].c_str());
    // A fixed size: the screenshots are of the size the windows were made.
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(display, window, &hints);
    // Without this selection the server would send no DestroyNotify and gone_ would never be set.
    XSelectInput(display, window, StructureNotifyMask);  // DestroyNotify
    XMapWindow(display, window);
    w->windows_.push_back(window);
    w->gone_.push_back(false);
    w->reported_.push_back(false);
  }
  // Waits until the server has handled the requests above, so the window ids are valid there
  // before other connections use them.
  XSync(display, False);
  return w;
}

ConsoleWindows::~ConsoleWindows() {
  // Picks up late destructions, so that no window already marked gone is destroyed again.
  ReadEvents();
  for (size_t i = 0; i < windows_.size(); ++i) {
    if (!gone_[i]) XDestroyWindow(display_, windows_[i]);
  }
  XCloseDisplay(display_);
}

void ConsoleWindows::ReadEvents() {
  // XNextEvent blocks on an empty queue, so XPending is asked first and the call returns at once
  // when nothing has arrived.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != DestroyNotify) continue;
    for (size_t i = 0; i < windows_.size(); ++i) {
      // Our own XDestroyWindow calls run only in the destructor, after its last read, so an event
      // seen here means another client did it.
      if (windows_[i] == event.xdestroywindow.window) gone_[i] = true;
    }
  }
}

bool ConsoleWindows::Gone(int window) {
  ReadEvents();
  return gone_.at(static_cast<size_t>(window));
}

std::vector<int> ConsoleWindows::NewlyGone() {
  ReadEvents();
  std::vector<int> out;
  for (size_t i = 0; i < windows_.size(); ++i) {
    // The reported_ flag makes each lost window come out of exactly one call.
    if (gone_[i] && !reported_[i]) {
      reported_[i] = true;
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

void* ConsoleWindows::Handle(int window) const {
  // The X11 window id travels in the pointer's bits; it is not an address and must not be
  // dereferenced.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(windows_.at(static_cast<size_t>(window))));
}

bool ConsoleWindows::WaitShowing(int window, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const Window w = windows_.at(static_cast<size_t>(window));
  // The test stands at the end, so even a zero timeout gets one look at the window.
  do {
    if (Gone(window)) return false;
    XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    // A null image, as when the window is not yet viewable, only means another try after the
    // pause.
    if (image) {
      size_t lit = 0;
      // Every fourth pixel in both directions is enough: 640x360 gives 160 * 90 = 14400 samples,
      // of which more than 7200 must be non-zero.
      for (int y = 0; y < image->height; y += 4) {
        for (int x = 0; x < image->width; x += 4) lit += XGetPixel(image, x, y) != 0;
      }
      XDestroyImage(image);
      // Most of the window lit: the picture, not a first stripe of it.
      if (lit * 2 > static_cast<size_t>(width_ / 4) * static_cast<size_t>(height_ / 4)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::pair<int, int> ConsoleWindows::Screenshot(int window, const std::string& path) {
  if (Gone(window)) return {0, 0};
  XImage* image =
      XGetImage(display_, windows_.at(static_cast<size_t>(window)), 0, 0, static_cast<unsigned>(width_),
                static_cast<unsigned>(height_), AllPlanes, ZPixmap);
  // The window can still vanish between the Gone check and the read, so the image is tested as
  // well.
  if (!image) return {0, 0};
  const std::vector<uint8_t> rgb = Rgb(image);
  // The size is copied out because XDestroyImage frees the structure that holds it.
  const int w = image->width, h = image->height;
  XDestroyImage(image);
  if (!WritePngRgb(path, rgb.data(), w, h)) return {0, 0};
  return {w, h};
}
