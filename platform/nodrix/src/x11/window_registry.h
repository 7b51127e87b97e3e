#pragma once
// Which window handles name X11 windows on the display of DISPLAY, and the renderer of each.
// A handle is asked about once (one round trip) when a picture first comes for it, and again when
// the display was opened anew since; the answer is kept. Handles that are not such windows, or
// every handle while there is no display, are left to the render sinks (rtc/render_sink.h).
#include <chrono>
#include <cstdint>

#include "rtc/media_types.h"

namespace nodrix {
namespace x11 {

// Hands the picture to the renderer of the X11 window the handle names. True when the handle is
// such a window (also once it is closed: the picture is then dropped), false when it is not.
bool RenderIntoX11Window(void* window, const uint8_t* i420, int width, int height,
                         const rtc::RemoteRenderParam& param);

// Whoever draws into a handle (a connection's render window, a camera preview) holds it while it
// does. The last release ends the window's drawing thread, closes its connection and frees its
// images, and forgets the handle: a window the application hands to each new session costs
// nothing once the session is over. The drawing thread is waited for up to timeout (a server that
// stopped answering may hold it; it is then joined aside). A handle never held is drawn into all
// the same (tests and benchmarks): its drawing ends at StopRenderers, when its window goes or at exit.
void HoldWindow(void* window);
void ReleaseWindow(void* window, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Pictures put into the window so far; -1 when it is not an X11 window being drawn into now.
int64_t PresentedFrames(void* window);

// Waits until more than count pictures were put into the window (tests and benchmarks); false on
// time-out or when the handle is no window being drawn into.
bool WaitPresented(void* window, int64_t count, std::chrono::milliseconds timeout);

// Ends every window's drawing thread and forgets every handle (tests and benchmarks, before their
// X server goes: the drawing threads are joined instead of left to the end of the process).
void StopRenderers();

// Ends every window's drawing thread before the process's libraries are torn down (registered with
// atexit when the first window is drawn into): a drawing thread still closing its connection while
// exit() runs Xlib's teardown crashes the process. Waits at most timeout in all; a thread still
// held by a server that stopped answering is left running. Pictures rendered afterwards go to the
// render sinks.
void EndRenderersForExit(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace x11
}  // namespace nodrix
