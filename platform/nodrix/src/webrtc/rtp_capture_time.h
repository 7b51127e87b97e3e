#pragma once
// The capture time a received RTP packet carries: the RFC 6051 64-bit NTP timestamp in the header
// extension the description named for it.
#include <gst/rtp/rtp.h>

#include <cstdint>

namespace nodrix {

// The capture time in the packet's extension of this id (one- or two-byte form), in milliseconds
// since 1900; 0 when the packet carries none of at least 8 bytes.
int64_t CaptureTimeMs(GstRTPBuffer* rtp, int ntp_id);

}  // namespace nodrix
