#pragma once
// Window handles. A handle that names an X11 window on the display of DISPLAY (its window id) is
// drawn into, scaled to the window's size with the render settings. Whatever is rendered into any
// other handle (or into every handle while there is no display) goes to that handle's render sink,
// which counts the frames, keeps the last one with the render settings it was drawn with, and can
// write it as a PNG image for a person to look at. A handle is never dereferenced, so a stale or
// made-up handle is harmless.
#include <cstdint>
#include <string>

#include "rtc/media_types.h"
#include "rtc/nodrix_export.h"
#include "rtc/rtc_types.h"

namespace rtc {
namespace render {

struct SinkSnapshot {
  uint64_t frames = 0;  // frames rendered into the window so far
  int width = 0;        // size of the last frame
  int height = 0;
  uint32_t ssrc = 0;        // the track whose frame was last rendered
  bool local = false;       // true for a local (sent) picture, false for a received one
  RemoteRenderParam param;  // render settings in force for that frame
};

// What was rendered into the window; false when nothing has been yet.
NODRIX_API bool GetSink(void* window, SinkSnapshot* out);
// Writes the last frame of the window as an RGB PNG file; 0 on success, kRtcErrorInvalidState
// when nothing has been rendered, kRtcErrorIo when the file cannot be written.
NODRIX_API int WriteSinkPng(void* window, const std::string& path);
// Forgets the window's count and last frame.
NODRIX_API void ResetSink(void* window);

// The size of a window: as an application or test declared it, else the X11 window's current size;
// false for a handle that is neither.
NODRIX_API void SetWindowSize(void* window, int width, int height);
NODRIX_API bool GetWindowSize(void* window, int* width, int* height);

}  // namespace render
}  // namespace rtc
