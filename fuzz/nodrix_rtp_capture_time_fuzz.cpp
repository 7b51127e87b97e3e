// Arbitrary bytes as a received RTP packet: the first byte is the extension id the description
// named, the rest the packet, in a buffer of exactly its size (the sanitizer sees any read past
// it). A capture time is a 64-bit NTP time in milliseconds: never negative, never beyond 2^32 s.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "webrtc/rtp_capture_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  GstBuffer* buffer = gst_buffer_new_memdup(data + 1, size - 1);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    const int64_t ms = nodrix::CaptureTimeMs(&rtp, data[0]);
    if (ms < 0 || ms > (int64_t{1} << 32) * 1000) std::abort();
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
  return 0;
}
