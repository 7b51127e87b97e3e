#pragma once
// A connection of our own to an X server, on which the server's errors and the loss of the
// connection are recorded instead of ending the process.
//
// Xlib reports errors through process-wide handlers. The first connection installs ours; they
// handle the errors of our connections and hand every other connection's errors to the handlers
// that were installed before (the application's, or Xlib's defaults). One thread at a time uses a
// connection.
#include <atomic>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace nodrix {
namespace x11 {

// The display of the environment (DISPLAY); empty when none is named.
std::string DisplayName();

// An X11 window id from a window handle; 0 when the handle cannot be one (an X resource id has
// 29 bits).
unsigned long WindowId(void* handle);

class Connection {
 public:
  // Opens a connection to the display name; null when it cannot be opened.
  static std::unique_ptr<Connection> Open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }
  // Waits until the server has handled every request sent so far; false when one of them failed
  // since the last ClearError, or the connection is lost.
  bool Sync();
  // Whether the server offers MIT-SHM. libXext sets up its per-extension records on first use
  // without a lock of its own, so the question is asked under the lock that opening and closing
  // connections take.
  bool HasShm();
  // The first X error code since the last ClearError; 0 for none.
  int error() const { return error_.load(); }
  void ClearError() { error_.store(0); }
  // The server went away: every later call on the connection does nothing.
  bool lost() const { return lost_.load(); }

 private:
  friend struct ErrorRouting;
  Connection() = default;
  Display* display_ = nullptr;
  std::string name_;
  std::atomic<int> error_{0};
  std::atomic<bool> lost_{false};
};

// The text of an X error code, for log lines.
std::string ErrorText(int code);

}  // namespace x11
}  // namespace nodrix
