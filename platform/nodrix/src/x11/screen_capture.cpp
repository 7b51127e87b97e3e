/*
 * Lists the monitors of the display and reads one of them into I420 frames. Listing borrows the
 * shared control connection, while a capture opens its own and keeps it for its whole life. Each
 * grab looks the monitor up again if a second has passed, remakes the image if the size changed,
 * reads the root window at the monitor's offset and converts the pixels into a buffer that the
 * returned frame points to. The first failure along this path ends the capture for good.
 */
#include "x11/screen_capture.h"

#include <libyuv/convert.h>

#include <chrono>

#include "log.h"
#include "pixel_convert.h"
#include "x11/control_connection.h"
#include "x11/shm_image.h"
#include "x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

namespace nodrix {
namespace x11 {
namespace {

std::vector<Monitor> MonitorsOn(Display* display) {
  std::vector<Monitor> out;
  const Window root = DefaultRootWindow(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs XRandR 1.5 on the server, so an older one skips to the whole-screen entry
  // below.
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      Monitor m;
      m.id = monitors[i].name;
      char* name = monitors[i].name != None ? XGetAtomName(display, monitors[i].name) : nullptr;
      m.name = name ? name : "monitor " + std::to_string(i);
      if (name) XFree(name);
      m.x = monitors[i].x;
      m.y = monitors[i].y;
      m.width = monitors[i].width;
      m.height = monitors[i].height;
      m.primary = monitors[i].primary;
      // Anything under 2 pixels would round down to an empty I420 picture.
      if (m.width >= 2 && m.height >= 2) out.push_back(m);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    Monitor m;
    m.name = "screen";
    m.width = DisplayWidth(display, DefaultScreen(display));
    m.height = DisplayHeight(display, DefaultScreen(display));
    m.primary = true;
    out.push_back(m);
  }
  return out;
}

}  // namespace

std::string Monitor::Label() const {
  return name + " " + std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

std::vector<Monitor> ListMonitors() {
  std::vector<Monitor> out;
  WithControl([&](Connection& c) {
    // WithControl may run this twice when the connection is found lost, so the list is assigned,
    // not appended to. If it never runs, the list stays empty.
    out = MonitorsOn(c.display());
    c.ClearError();
  });
  return out;
}

struct MonitorCapture::State {
  std::unique_ptr<Connection> connection;
  Monitor monitor;
  // Must be declared after connection: members are destroyed in reverse order, and releasing the
  // image still uses the connection.
  std::unique_ptr<ShmImage> image;
  bool use_shm = false;
  bool ended = false;
  std::chrono::steady_clock::time_point checked;
  std::vector<uint8_t> i420;

  // Returns false so that Grab can end and report in one statement. Grab tests ended first, which
  // keeps this to one log line per capture.
  bool End(const std::string& why) {
    ended = true;
    NLOG(kWarning, nullptr, why);
    return false;
  }
};

std::unique_ptr<MonitorCapture> MonitorCapture::Open(const Monitor& monitor) {
  auto s = std::make_unique<State>();
  s->connection = Connection::Open(DisplayName());
  if (!s->connection) {
    NLOG(kError, nullptr,
         "cannot open display " << DisplayName() << " to capture screen " << monitor.Label());
    return nullptr;
  }
  s->monitor = monitor;
  s->use_shm = s->connection->HasShm();
  s->checked = std::chrono::steady_clock::now();
  NLOG(kInfo, nullptr,
       "screen " << monitor.Label() << " captured "
                 << (s->use_shm ? "through MIT-SHM" : "through plain image reads"));
  return std::unique_ptr<MonitorCapture>(new MonitorCapture(std::move(s)));
}

MonitorCapture::MonitorCapture(std::unique_ptr<State> state) : s_(std::move(state)) {}

MonitorCapture::~MonitorCapture() = default;

bool MonitorCapture::Grab(rtc::VideoFrame* frame) {
  State& s = *s_;
  if (s.ended) return false;
  Connection& c = *s.connection;
  Display* display = c.display();
  const auto now = std::chrono::steady_clock::now();
  if (now - s.checked >= std::chrono::seconds(1)) {
    s.checked = now;
    bool found = false;
    for (const Monitor& m : MonitorsOn(display)) {
      // Both are compared because the id alone may not tell monitors apart: it is 0 for a monitor
      // without a name atom and for the whole-screen entry.
      if (m.id != s.monitor.id || m.name != s.monitor.name) continue;
      found = true;
      if (m.width != s.monitor.width || m.height != s.monitor.height || m.x != s.monitor.x ||
          m.y != s.monitor.y) {
        NLOG(kInfo, nullptr, "screen " << s.monitor.Label() << " is now " << m.Label());
        s.monitor = m;
      }
    }
    // An error left over from the lookup would make the image read below look refused, as Get
    // checks the connection's recorded error.
    c.ClearError();
    // Tested before found, since a lost display can also leave the monitor out of the list and
    // would then be logged as a missing monitor.
    if (c.lost())
      return s.End("display " + c.name() + " lost: capture of screen " + s.monitor.Label() + " ends");
    if (!found) return s.End("screen " + s.monitor.Label() + " is gone: its capture ends");
  }
  const int w = s.monitor.width, h = s.monitor.height;
  // Only a new size needs a new image. A monitor that merely moved is followed through the offsets
  // passed to Get.
  if (!s.image || s.image->width() != w || s.image->height() != h) {
    if (!s.image) s.image = std::make_unique<ShmImage>(&c);
    std::string error;
    const int screen = DefaultScreen(display);
    if (!s.image->Create(DefaultVisual(display, screen), DefaultDepth(display, screen), w, h, s.use_shm,
                         &error)) {
      return s.End("screen " + s.monitor.Label() + ": " + error + ", its capture ends");
    }
    // Create may have fallen back to a plain image. Remembering that spares a later resize another
    // attempt at shared memory.
    s.use_shm = s.image->shared();
    s.i420.resize(I420Size(w & ~1, h & ~1));
  }
  if (!s.image->Get(DefaultRootWindow(display), s.monitor.x, s.monitor.y)) {
    // The code is fetched before ClearError wipes it, for the message below.
    const int code = c.error();
    c.ClearError();
    if (c.lost())
      return s.End("display " + c.name() + " lost: capture of screen " + s.monitor.Label() + " ends");
    return s.End("screen " + s.monitor.Label() + " cannot be read (" + ErrorText(code) +
                 "): its capture ends");
  }
  // An odd last column or row is dropped, so chroma halves exactly: 1367x769 becomes 1366x768 with
  // 683x384 chroma planes, U at offset 1049088 and V at 1311360.
  const int ew = w & ~1, eh = h & ~1;
  uint8_t* y = s.i420.data();
  uint8_t* u = y + static_cast<size_t>(ew) * eh;
  uint8_t* v = u + static_cast<size_t>(ew / 2) * (eh / 2);
  auto convert = s.image->bgrx() ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
  convert(s.image->pixels(), s.image->stride(), y, ew, u, ew / 2, v, ew / 2, ew, eh);
  frame->format = rtc::kPixelI420;
  frame->width = ew;
  frame->height = eh;
  frame->data = s.i420.data();
  frame->length = static_cast<int>(s.i420.size());
  return true;
}

}  // namespace x11
}  // namespace nodrix
