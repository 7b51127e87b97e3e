#pragma once
// The render sinks behind window handles (see rtc/render_sink.h), shared by every connection and
// by the camera previews of the process.
#include <cstdint>

#include "rtc/media_types.h"

namespace nodrix {

// Counts a contiguous I420 frame into the window's sink and keeps a copy of it (the sink's buffer
// is reused while the size stays the same). A null window is ignored.
void RenderIntoWindow(void* window, uint32_t ssrc, bool local, const uint8_t* i420, int width,
                      int height, const rtc::RemoteRenderParam& param);

}  // namespace nodrix
