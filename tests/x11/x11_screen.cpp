/*
 * Drives an X server through one Xlib connection and keeps the picture arithmetic that goes with
 * it. Pictures travel as contiguous I420 vectors: Split finds the planes in such a vector, libyuv
 * converts, scales or turns them, and Psnr gives two of them one number to compare. Window
 * contents come back through XGetImage into the same layout, so a read can be set directly against
 * a computed picture. Requests that change windows or monitors end in XSync, so the server has
 * processed them before another connection is given the handle.
 */
#include "x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <climits>
#include <cmath>
#include <cstdint>

namespace x11test {
namespace {

// The handle is the window's numeric XID in pointer form, so it must never be dereferenced.
Window Id(void* handle) { return static_cast<Window>(reinterpret_cast<uintptr_t>(handle)); }
void* Handle(Window w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }

// Chroma sides round up, so odd sizes keep their last column and row: 5 × 3 takes 15 + 2 · 3 · 2 =
// 27 bytes.
size_t I420Size(int w, int h) {
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

struct Planes {
  uint8_t *y, *u, *v;
  int w, h, cw;
};

// The planes point into the vector and hold only while it is neither resized nor destroyed. It
// must already have I420Size(w, h) bytes. For 320 × 180, U starts at 57600 and V at 72000.
Planes Split(std::vector<uint8_t>& p, int w, int h) {
  uint8_t* y = p.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  return {y, u, v, w, h, (w + 1) / 2};
}

}  // namespace

// A failed open leaves a null display, which ok() reports; the other methods use the connection
// without checking it.
Screen::Screen(const std::string& display) { display_ = XOpenDisplay(display.c_str()); }

Screen::~Screen() {
  if (display_) XCloseDisplay(display_);
}

void* Screen::CreateWindow(int width, int height, int x, int y) {
  const int screen = DefaultScreen(display_);
  Window w = XCreateSimpleWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                 BlackPixel(display_, screen));
  XMapWindow(display_, w);
  // Xlib buffers requests; without this round trip, another connection could use the window before
  // the server has created it.
  XSync(display_, False);
  return Handle(w);
}

void Screen::Resize(void* window, int width, int height) {
  XResizeWindow(display_, Id(window), static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

void Screen::Destroy(void* window) {
  XDestroyWindow(display_, Id(window));
  XSync(display_, False);
}

void Screen::KeepWindowsAfterClose() {
  // The mode belongs to the whole connection, so it covers windows made before and after this
  // call.
  XSetCloseDownMode(display_, RetainPermanent);
  XSync(display_, False);
}

void* Screen::Root() const { return Handle(DefaultRootWindow(display_)); }

std::vector<uint8_t> Screen::ReadI420(void* window, int width, int height, int x, int y) {
  XImage* image = XGetImage(display_, Id(window), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // XGetImage yields null when the area cannot be read, for example when the window is unmapped or
  // reaches off the screen.
  if (!image) return {};
  std::vector<uint8_t> out(I420Size(width, height));
  Planes p = Split(out, width, height);
  // libyuv's ARGB lies in memory as B, G, R, A, which fits a 32-bit little-endian pixel with red
  // in bits 16 to 23. The stride comes from the image, as the server's rows may be padded.
  libyuv::ARGBToI420(reinterpret_cast<uint8_t*>(image->data), image->bytes_per_line, p.y, width, p.u, p.cw,
                     p.v, p.cw, width, height);
  XDestroyImage(image);
  return out;
}

std::array<int, 3> Screen::ReadPixel(void* window, int x, int y) {
  XImage* image = XGetImage(display_, Id(window), x, y, 1, 1, AllPlanes, ZPixmap);
  // The -1 values set a failed read apart from black, though ColourName would still call them
  // "black".
  if (!image) return {-1, -1, -1};
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
          static_cast<int>(pixel & 0xff)};
}

void* Screen::ShowPicture(const std::vector<uint8_t>& i420, int width, int height) {
  const int screen = DefaultScreen(display_);
  std::vector<uint8_t> bgrx(static_cast<size_t>(width) * height * 4);
  // Split needs a mutable vector, hence the copy.
  std::vector<uint8_t> copy = i420;
  Planes p = Split(copy, width, height);
  libyuv::I420ToARGB(p.y, width, p.u, p.cw, p.v, p.cw, bgrx.data(), width * 4, width, height);
  // The image borrows the buffer of bgrx and does not own it.
  XImage* image = XCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(bgrx.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  Pixmap pixmap =
      XCreatePixmap(display_, RootWindow(display_, screen), static_cast<unsigned>(width),
                    static_cast<unsigned>(height), static_cast<unsigned>(DefaultDepth(display_, screen)));
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  // XDestroyImage would otherwise free memory that belongs to the vector.
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = pixmap;  // the server redraws it whenever the window shows
  Window w = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixmap, &attributes);
  // The window's background keeps the server's copy alive after the client gives up its pixmap ID.
  XFreePixmap(display_, pixmap);
  XMapRaised(display_, w);
  XSync(display_, False);
  return Handle(w);
}

void Screen::AddMonitor(const std::string& name, int x, int y, int width, int height) {
  // No outputs are attached to the monitor; its geometry alone describes it.
  XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
  m->name = XInternAtom(display_, name.c_str(), False);
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  // Millimetres at about 100 dpi: 1920 pixels become 480 mm.
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(display_, DefaultRootWindow(display_), m);
  XRRFreeMonitors(m);
  XSync(display_, False);
}

void Screen::DeleteMonitor(const std::string& name) {
  XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name.c_str(), False));
  XSync(display_, False);
}

std::vector<uint8_t> SmoothPicture(int w, int h) {
  std::vector<uint8_t> out(I420Size(w, h));
  Planes p = Split(out, w, h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const double fx = static_cast<double>(c) / w, fy = static_cast<double>(r) / h;
      // Luma stays between 40 and 190, so the cast cannot wrap; the top left pixel is 40 + 150 ·
      // 0.5 · 0.6 = 85.
      p.y[r * w + c] = static_cast<uint8_t>(
          40 + 150 * (0.5 + 0.5 * std::sin(6.28 * (fx * 1.5 + fy * 0.5))) * 0.6 + 60 * fy);
    }
  }
  for (int r = 0; r < (h + 1) / 2; ++r) {
    for (int c = 0; c < p.cw; ++c) {
      // U jumps between left and right and V between top and bottom, so a mirrored or turned
      // picture differs clearly from the plain one.
      const bool right = c >= p.cw / 2, bottom = r >= (h + 1) / 4;
      const double fx = static_cast<double>(c) / p.cw;
      p.u[r * p.cw + c] = static_cast<uint8_t>((right ? 170 : 90) + 20 * fx);
      p.v[r * p.cw + c] = static_cast<uint8_t>((bottom ? 160 : 100) - 20 * fx);
    }
  }
  return out;
}

std::vector<uint8_t> QuarterPicture(int w, int h) {
  // Y, U, V of red, green, blue and white (BT.601, limited range).
  const uint8_t colours[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
  std::vector<uint8_t> out(I420Size(w, h));
  Planes p = Split(out, w, h);
  auto quarter = [&](int c, int r) { return (r >= h / 2 ? 2 : 0) + (c >= w / 2 ? 1 : 0); };
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) p.y[r * w + c] = colours[quarter(c, r)][0];
  }
  for (int r = 0; r < (h + 1) / 2; ++r) {
    for (int c = 0; c < p.cw; ++c) {
      // Chroma positions are doubled to luma coordinates, so both kinds of plane change colour at
      // the same edge.
      p.u[r * p.cw + c] = colours[quarter(2 * c, 2 * r)][1];
      p.v[r * p.cw + c] = colours[quarter(2 * c, 2 * r)][2];
    }
  }
  return out;
}

std::vector<uint8_t> Scaled(const std::vector<uint8_t>& i420, int w, int h, int tw, int th, int x, int y,
                            int cw, int ch) {
  // Zero stands for the full side. Here cw is the width of the part, not a chroma width, and x +
  // cw must stay within w, as y + ch within h.
  if (cw == 0) cw = w;
  if (ch == 0) ch = h;
  std::vector<uint8_t> src = i420;
  Planes s = Split(src, w, h);
  std::vector<uint8_t> out(I420Size(tw, th));
  Planes d = Split(out, tw, th);
  // Only the start pointers move to the part; strides remain the source's. In a 320-wide picture,
  // (160, 90) starts at luma offset 28960 and chroma offset 7280. Even x and y keep chroma
  // aligned.
  libyuv::I420Scale(s.y + y * w + x, w, s.u + (y / 2) * s.cw + x / 2, s.cw, s.v + (y / 2) * s.cw + x / 2,
                    s.cw, cw, ch, d.y, tw, d.u, d.cw, d.v, d.cw, tw, th, libyuv::kFilterBox);
  return out;
}

std::vector<uint8_t> Mirrored(const std::vector<uint8_t>& i420, int w, int h) {
  std::vector<uint8_t> src = i420;
  Planes s = Split(src, w, h);
  std::vector<uint8_t> out(I420Size(w, h));
  Planes d = Split(out, w, h);
  libyuv::I420Mirror(s.y, w, s.u, s.cw, s.v, s.cw, d.y, w, d.u, d.cw, d.v, d.cw, w, h);
  return out;
}

std::vector<uint8_t> Turned(const std::vector<uint8_t>& i420, int w, int h) {
  std::vector<uint8_t> src = i420;
  Planes s = Split(src, w, h);
  std::vector<uint8_t> out(I420Size(w, h));
  Planes d = Split(out, w, h);
  // A half turn keeps width and height, so the destination has the source's layout.
  libyuv::I420Rotate(s.y, w, s.u, s.cw, s.v, s.cw, d.y, w, d.u, d.cw, d.v, d.cw, w, h, libyuv::kRotate180);
  return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // An empty vector from a failed read scores 0 and thus never passes as a match.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  // A mean squared error of 65.025 gives 30 dB. Every byte weighs the same, so luma makes up about
  // two thirds of the result.
  return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a.size())));
}

std::string ColourName(const std::array<int, 3>& rgb) {
  const struct {
    const char* name;
    int r, g, b;
  } colours[] = {{"red", 255, 0, 0},
                 {"green", 0, 255, 0},
                 {"blue", 0, 0, 255},
                 {"white", 255, 255, 255},
                 {"black", 0, 0, 0}};
  std::string best;
  int best_distance = INT_MAX;
  for (const auto& c : colours) {
    const int d =
        (rgb[0] - c.r) * (rgb[0] - c.r) + (rgb[1] - c.g) * (rgb[1] - c.g) + (rgb[2] - c.b) * (rgb[2] - c.b);
    // Strictly less, so on a tie the earlier table entry wins. Mid grey (128, 128, 128) comes out
    // as white: 48387 against 49152 for black.
    if (d < best_distance) {
      best_distance = d;
      best = c.name;
    }
  }
  return best;
}

}  // namespace x11test
