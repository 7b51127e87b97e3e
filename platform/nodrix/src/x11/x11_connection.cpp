#include "x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace nodrix {
namespace x11 {

// Routes Xlib's process-wide error reports to the connection they belong to.
struct ErrorRouting {
  std::mutex mu;
  std::map<Display*, Connection*> connections;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;

  static ErrorRouting& Get() {
    static ErrorRouting* r = new ErrorRouting;  // render threads may outlive main
    return *r;
  }

  Connection* Find(Display* display) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = connections.find(display);
    return it == connections.end() ? nullptr : it->second;
  }

  // Called by Xlib with the display's lock held: records, makes no Xlib call on that display.
  static int OnError(Display* display, XErrorEvent* event) {
    ErrorRouting& r = Get();
    if (Connection* c = r.Find(display)) {
      int none = 0;
      c->error_.compare_exchange_strong(none, event->error_code);
      return 0;
    }
    return r.previous_error ? r.previous_error(display, event) : 0;
  }

  // A lost connection: ours is marked, and its exit handler (below) returns instead of exiting,
  // after which Xlib makes every call on it return at once.
  static int OnIOError(Display* display) {
    ErrorRouting& r = Get();
    if (Connection* c = r.Find(display)) {
      c->lost_.store(true);
      return 0;
    }
    return r.previous_io ? r.previous_io(display) : 0;
  }

  static void OnIOExit(Display*, void* user_data) { static_cast<Connection*>(user_data)->lost_.store(true); }

  void InstallOnce() {
    static std::once_flag once;
    std::call_once(once, [this] {
      XInitThreads();  // before any other Xlib call of ours; Xlib 1.8 does it on its own as well
      previous_error = XSetErrorHandler(&ErrorRouting::OnError);
      previous_io = XSetIOErrorHandler(&ErrorRouting::OnIOError);
    });
  }
};

namespace {

// Opening and closing connections and the first questions about extensions, one thread at a time:
// libXext's per-extension records are made on first use and its display lists changed on close
// without a lock that covers concurrent first use (two drawing threads closing or starting at once
// freed one record twice).
std::mutex& OpenCloseLock() {
  static std::mutex* m = new std::mutex;  // drawing threads may outlive main
  return *m;
}

}  // namespace

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

unsigned long WindowId(void* handle) {
  const auto id = reinterpret_cast<uintptr_t>(handle);
  return id != 0 && id <= 0x1fffffffu ? static_cast<unsigned long>(id) : 0;
}

std::unique_ptr<Connection> Connection::Open(const std::string& name) {
  if (name.empty()) return nullptr;
  ErrorRouting& r = ErrorRouting::Get();
  r.InstallOnce();
  Display* display = nullptr;
  {
    std::lock_guard<std::mutex> lock(OpenCloseLock());
    display = XOpenDisplay(name.c_str());
  }
  if (!display) return nullptr;
  std::unique_ptr<Connection> c(new Connection);
  c->display_ = display;
  c->name_ = name;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.connections[display] = c.get();  // replaces a closed connection that had the same address
  }
  XSetIOErrorExitHandler(display, &ErrorRouting::OnIOExit, c.get());
  return c;
}

Connection::~Connection() {
  // Still routed while closing: the requests it flushes may fail (a window already destroyed).
  {
    std::lock_guard<std::mutex> lock(OpenCloseLock());
    XCloseDisplay(display_);
  }
  ErrorRouting& r = ErrorRouting::Get();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.connections.find(display_);
  if (it != r.connections.end() && it->second == this) r.connections.erase(it);
}

bool Connection::HasShm() {
  std::lock_guard<std::mutex> lock(OpenCloseLock());
  return XShmQueryExtension(display_) != False;
}

bool Connection::Sync() {
  if (lost_.load()) return false;
  XSync(display_, False);
  return !lost_.load() && error_.load() == 0;
}

std::string ErrorText(int code) {
  switch (code) {
    case 0:
      return "no error";
    case BadValue:
      return "BadValue";
    case BadWindow:
      return "BadWindow";
    case BadMatch:
      return "BadMatch";
    case BadDrawable:
      return "BadDrawable";
    case BadAccess:
      return "BadAccess";
    case BadAlloc:
      return "BadAlloc";
    case BadGC:
      return "BadGC";
    case BadImplementation:
      return "BadImplementation";
    default:
      return "X error " + std::to_string(code);
  }
}

}  // namespace x11
}  // namespace nodrix
