#include "x11/control_connection.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "log.h"

namespace nodrix {
namespace x11 {
namespace {

constexpr auto kRetryAfter = std::chrono::seconds(2);

struct Control {
  std::mutex mu;
  std::unique_ptr<Connection> connection;
  std::string failed_name;
  std::chrono::steady_clock::time_point failed_at;
  bool suspect = false;
  std::atomic<uint64_t> generation{0};
  std::atomic<int> fd{-1};  // the open connection's socket
};

Control& C() {
  static Control* c = new Control;  // render threads may outlive main
  return *c;
}

// Under c.mu: the connection to use now, or null.
Connection* Current(Control& c) {
  const std::string name = DisplayName();
  if (c.connection && c.suspect && !c.connection->lost()) c.connection->Sync();  // a lost server shows here
  c.suspect = false;
  if (c.connection && (c.connection->name() != name || c.connection->lost())) {
    NLOG(kInfo, nullptr,
         "display " << c.connection->name() << (c.connection->lost() ? " lost" : " no longer named"));
    c.fd.store(-1);
    c.connection.reset();
  }
  if (c.connection || name.empty()) return c.connection.get();
  const auto now = std::chrono::steady_clock::now();
  if (name == c.failed_name && now - c.failed_at < kRetryAfter) return nullptr;
  c.connection = Connection::Open(name);
  if (!c.connection) {
    if (name != c.failed_name)
      NLOG(kWarning, nullptr, "cannot open display " << name << ": windows are render sinks");
    c.failed_name = name;
    c.failed_at = now;
    return nullptr;
  }
  c.failed_name.clear();
  c.generation++;
  c.fd.store(ConnectionNumber(c.connection->display()));
  NLOG(kInfo, nullptr, "display " << name << " opened");
  return c.connection.get();
}

}  // namespace

bool WithControl(const std::function<void(Connection&)>& fn) {
  Control& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  // A connection found lost by fn itself is opened again and fn asked once more: the server may
  // have been restarted under the same name.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Connection* connection = Current(c);
    if (!connection) return false;
    fn(*connection);
    // Events every client gets unasked (a keyboard mapping change) are read and dropped: the
    // connection's socket stays empty, as ControlAlive expects.
    Display* display = connection->display();
    while (!connection->lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (!connection->lost()) return true;
  }
  return false;
}

uint64_t ControlGeneration() { return C().generation.load(); }

void SuspectControl() {
  Control& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  c.suspect = true;
}

bool ControlAlive() {
  const int fd = C().fd.load();
  if (fd < 0) return false;
  // Nothing is left unread on the shared connection: a readable socket is a closed one (or one
  // with an event every client gets, which the next question reads).
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

bool QueryWindow(void* handle, WindowInfo* info) {
  const unsigned long id = WindowId(handle);
  if (!id) return false;
  bool window = false;
  WithControl([&](Connection& c) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(c.display(), id, &attributes) && c.error() == 0 && attributes.root != id &&
        attributes.c_class == InputOutput) {
      window = true;
      if (info) {
        info->width = attributes.width;
        info->height = attributes.height;
      }
    }
    c.ClearError();
  });
  return window;
}

}  // namespace x11
}  // namespace nodrix
