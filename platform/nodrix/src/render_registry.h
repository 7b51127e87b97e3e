#pragma once
// Rendering into window handles, shared by every connection and by the camera previews of the
// process: a handle that names an X11 window on the display of DISPLAY is drawn into (x11/), any
// other handle has a render sink (see rtc/render_sink.h).
#include <cstdint>

#include "rtc/media_types.h"

namespace nodrix {

// Draws a contiguous I420 frame into the X11 window, or counts it into the handle's sink and keeps a
// copy of it (the sink's buffer is reused while the size stays the same). Returns after a copy of
// the frame at most; a null window is ignored.
void RenderIntoWindow(void* window, uint32_t ssrc, bool local, const uint8_t* i420, int width, int height,
                      const rtc::RemoteRenderParam& param);

// Whoever renders into a window handle holds it meanwhile (a connection's render window, a camera
// preview); the last release ends what drawing into it took (an X11 window's drawing thread, its
// connection and images).
void HoldRenderWindow(void* window);
void ReleaseRenderWindow(void* window);

}  // namespace nodrix
