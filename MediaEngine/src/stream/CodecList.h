#pragma once
// The codec entries a stream hands its connection: the audio entry, the receive-side video
// list and the send-side video list of each codec type.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/rtc_types.h"

namespace strova {

rtc::CodecInfo audioCodecEntry();
// H.264 (two profiles), H.265 and AV1 with their retransmission entries, and FEC when the
// rate is 0 or more.
void appendReceiveVideoCodecs(std::vector<rtc::CodecInfo>& codecs, int downFecRate);
// The entries of one codec type (0 H.264, 1 H.265, 2 AV1; others none) and FEC when the rate
// is 0 or more. Returns the connection's codec identifier of the type (0, 1 or 4; 0 for others).
int appendSendVideoCodecs(std::vector<rtc::CodecInfo>& codecs, int codecType, int upFecRate);

}  // namespace strova
