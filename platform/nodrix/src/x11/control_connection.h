#pragma once
// The process's shared connection to the display named by DISPLAY, for short questions asked on
// any thread: is this handle a window, how big is it, which monitors are there. It is opened on
// first use, opened again when DISPLAY names another display or the server went away, and not
// tried again for a few seconds after a failed open (so a missing display costs nothing).
#include <cstdint>
#include <functional>
#include <string>

#include "x11/x11_connection.h"

namespace nodrix {
namespace x11 {

// Runs fn with the connection, under the connection's lock; false (fn not run) when there is no
// display. fn must leave no error pending: it clears what it caused.
bool WithControl(const std::function<void(Connection&)>& fn);

// Counts the openings of the shared connection: what was learnt of a display under an older
// generation may be stale (another server, or the same name on a restarted one).
uint64_t ControlGeneration();
// The server may have gone: the next WithControl checks the connection and opens it again if so.
void SuspectControl();
// Whether the shared connection is open and shows no sign of a server gone away (a look at its
// socket, no round trip). What was learnt under it can be trusted while this holds.
bool ControlAlive();

struct WindowInfo {
  int width = 0;
  int height = 0;
};

// Whether the handle names a window on the display that can be drawn into (not a root window,
// not an input-only one); its current size when it does. One round trip to the server.
bool QueryWindow(void* handle, WindowInfo* info);

}  // namespace x11
}  // namespace nodrix
