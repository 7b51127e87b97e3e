#include "webrtc/rtp_capture_time.h"

namespace nodrix {
namespace {

// A 64-bit NTP timestamp (seconds and fraction since 1900) in milliseconds, to the nearest one
// (the sender wrote whole milliseconds; the fraction lost a little on the way).
int64_t NtpToMs(uint64_t ntp) {
  const uint64_t seconds = ntp >> 32;
  const uint64_t fraction = ntp & 0xffffffffu;
  return static_cast<int64_t>(seconds * 1000 + ((fraction * 1000 + (1ull << 31)) >> 32));
}

}  // namespace

int64_t CaptureTimeMs(GstRTPBuffer* rtp, int ntp_id) {
  if (ntp_id <= 0 || ntp_id > 255) return 0;
  gpointer data = nullptr;
  guint size = 0;
  guint8 appbits = 0;
  const auto id = static_cast<guint8>(ntp_id);
  if (!(gst_rtp_buffer_get_extension_onebyte_header(rtp, id, 0, &data, &size) ||
        gst_rtp_buffer_get_extension_twobytes_header(rtp, &appbits, id, 0, &data, &size)) ||
      size < 8) {
    return 0;
  }
  // Byte by byte: the extension's data need not be aligned.
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t ntp = 0;
  for (int i = 0; i < 8; ++i) ntp = (ntp << 8) | bytes[i];
  return NtpToMs(ntp);
}

}  // namespace nodrix
