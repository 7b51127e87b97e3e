/*
 * Keeps the latest picture and its details for windows that are not drawn through X11, so that
 * they can be read back or written as a PNG. RenderIntoWindow offers each frame to X11 first and
 * stores it only when that declines; GetSink and WriteSinkPng read what was stored. A second map
 * holds sizes set for windows, which GetWindowSize prefers to X11's answer. One mutex guards both
 * maps.
 */
#include "render_registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "image_files.h"
#include "log.h"
#include "pixel_convert.h"
#include "rtc/render_sink.h"
#include "rtc/rtc_types.h"
#include "x11/control_connection.h"
#include "x11/window_registry.h"

namespace nodrix {
namespace {

struct Sink {
  uint64_t frames = 0;
  int width = 0;
  int height = 0;
  uint32_t ssrc = 0;
  bool local = false;
  rtc::RemoteRenderParam param;
  std::vector<uint8_t> last;  // contiguous I420
};

struct Registry {
  std::mutex mu;
  std::map<void*, Sink> sinks;
  // Kept apart from sinks, so ResetSink leaves a window's set size in place.
  std::map<void*, std::pair<int, int>> sizes;
};

Registry& R() {
  static Registry* r = new Registry;  // lives for the whole process; render threads may outlive main
  return *r;
}

// Bounds each of the two maps on its own, as every stored sink holds a whole picture.
constexpr size_t kMaxSinks = 4096;

}  // namespace

void RenderIntoWindow(void* window, uint32_t ssrc, bool local, const uint8_t* i420, int width, int height,
                      const rtc::RemoteRenderParam& param) {
  if (!window || !i420) return;
  size_t size = I420Size(width, height);
  if (!size) return;
  // A frame X11 has taken is neither copied nor counted here, so GetSink does not see it. The call
  // runs before mu is taken and does not hold up other windows.
  if (x11::RenderIntoX11Window(window, i420, width, height, param)) return;
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.sinks.find(window);
  if (it == r.sinks.end()) {
    // At the limit only new windows are turned away; known ones go on being updated.
    if (r.sinks.size() >= kMaxSinks) return;
    it = r.sinks.emplace(window, Sink{}).first;
  }
  Sink& s = it->second;
  s.frames++;
  s.width = width;
  s.height = height;
  s.ssrc = ssrc;
  s.local = local;
  s.param = param;
  s.last.resize(size);
  std::memcpy(s.last.data(), i420, size);
}

void HoldRenderWindow(void* window) { x11::HoldWindow(window); }
void ReleaseRenderWindow(void* window) { x11::ReleaseWindow(window); }

}  // namespace nodrix

namespace rtc {
namespace render {

bool GetSink(void* window, SinkSnapshot* out) {
  if (!out) return false;
  auto& r = nodrix::R();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.sinks.find(window);
  if (it == r.sinks.end() || it->second.frames == 0) return false;
  const auto& s = it->second;
  out->frames = s.frames;
  out->width = s.width;
  out->height = s.height;
  out->ssrc = s.ssrc;
  out->local = s.local;
  out->param = s.param;
  return true;
}

int WriteSinkPng(void* window, const std::string& path) {
  std::vector<uint8_t> i420;
  int w = 0, h = 0;
  {
    // Only the copy is made under the lock: converting and writing the file with it held would
    // block rendering into other sinks.
    auto& r = nodrix::R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.sinks.find(window);
    if (it == r.sinks.end() || it->second.frames == 0) return kRtcErrorInvalidState;
    i420 = it->second.last;
    w = it->second.width;
    h = it->second.height;
  }
  // The cast comes first so that the whole product is computed as size_t; 1920 by 1080 takes
  // 6220800 bytes.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  nodrix::I420ToRgb(i420.data(), w, h, rgb.data());
  if (!nodrix::WritePng(path, rgb.data(), w, h)) {
    NLOG(kError, nullptr, "cannot write the window picture to " << path);
    return kRtcErrorIo;
  }
  return kRtcOk;
}

void ResetSink(void* window) {
  auto& r = nodrix::R();
  std::lock_guard<std::mutex> lock(r.mu);
  // Forgets the picture and the count, so the next stored frame is number 1 again.
  r.sinks.erase(window);
}

void SetWindowSize(void* window, int width, int height) {
  if (!window) return;
  auto& r = nodrix::R();
  std::lock_guard<std::mutex> lock(r.mu);
  // A size that is not positive withdraws the set one, and GetWindowSize asks X11 again.
  if (width <= 0 || height <= 0) {
    r.sizes.erase(window);
  } else if (r.sizes.size() < nodrix::kMaxSinks || r.sizes.count(window)) {
    r.sizes[window] = {width, height};
  }
}

bool GetWindowSize(void* window, int* width, int* height) {
  {
    auto& r = nodrix::R();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.sizes.find(window);
    if (it != r.sizes.end()) {
      if (width) *width = it->second.first;
      if (height) *height = it->second.second;
      return true;
    }
  }
  nodrix::x11::WindowInfo info;
  if (!nodrix::x11::QueryWindow(window, &info)) return false;
  if (width) *width = info.width;
  if (height) *height = info.height;
  return true;
}

}  // namespace render
}  // namespace rtc
