#pragma once
// Frame callbacks, one per output format, for switching the format at run time: each knows the
// bytes its format puts out for an I420 source, checks that a conversion buffer it is handed holds
// them all and reads across them to the last byte (AddressSanitizer reports a buffer that is too short).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "kelo_remote.h"
#include "wait_until.h"

namespace testsupport {

class FrameFormatProbe {
 public:
  static constexpr int kFormats = 4;  // 0 I420, 1 32-bit, 2 RGB24, 3 NV12

  // The callback for format; user data is the probe.
  static RemoteFrameCallbackFn Callback(int format) {
    switch (format) {
      case 0:
        return &On<0>;
      case 1:
        return &On<1>;
      case 2:
        return &On<2>;
      default:
        return &On<3>;
    }
  }
  // Bytes of one w × h frame in format, from an I420 source.
  static size_t Bytes(int format, int w, int h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    return format == 1 ? n * 4 : format == 2 ? n * 3 : n * 3 / 2;
  }

  int frames(int format) const { return frames_[format].load(); }
  int short_buffers() const { return short_buffers_.load(); }
  uint64_t checksum() const { return checksum_.load(); }

 private:
  template <int kFormat>
  static void On(void* user, const char*, int32_t, int32_t, const unsigned char* data, int32_t w, int32_t h,
                 int64_t) {
    auto* self = static_cast<FrameFormatProbe*>(user);
    if (!data || w <= 0 || h <= 0) return;
    const size_t bytes = Bytes(kFormat, w, h);
    // Formats other than I420 are written into the window's conversion buffer, a block of its own.
    if (kFormat != 0 && malloc_usable_size(const_cast<unsigned char*>(data)) < bytes) ++self->short_buffers_;
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes; i += 61) sum += data[i];
    sum += data[bytes - 1];
    self->checksum_ += sum;
    ++self->frames_[kFormat];
  }

  std::atomic<int> frames_[kFormats] = {};
  std::atomic<int> short_buffers_{0};
  std::atomic<uint64_t> checksum_{0};
};

// Through the export, while a window's frames flow: each format of the list in turn until the
// window has delivered `frames` frames in it, then `races` registrations in quick succession, each
// growing the bytes a pixel (1.5, 3, 4, then the frame as it is). Returns what failed, or "".
inline std::string SwitchFormatsWhileFramesFlow(FrameFormatProbe& probe, std::initializer_list<int> formats,
                                                int frames = 5, int races = 200) {
  for (int format : formats) {
    const int before = probe.frames(format);
    KELO_registerRemoteFrameCallback(&probe, FrameFormatProbe::Callback(format), format);
    if (!WaitUntil([&] { return probe.frames(format) >= before + frames; }, std::chrono::seconds(30)))
      return "no frames in format " + std::to_string(format);
  }
  const int growing[] = {3, 2, 1, 0};
  for (int i = 0; i < races; ++i) {
    KELO_registerRemoteFrameCallback(&probe, FrameFormatProbe::Callback(growing[i % 4]), growing[i % 4]);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // on purpose: spaces the changes
  }
  return probe.short_buffers() == 0 ? ""
                                    : std::to_string(probe.short_buffers()) + " frames in too short a buffer";
}

}  // namespace testsupport
