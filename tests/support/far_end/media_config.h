#pragma once
// The connection set-up every media far end and the tests' own connections agree on: one Opus and
// one H.264 entry (as the streams configure them), candidates on 127.0.0.1, and the two tracks a
// far end sends.
#include <cstdint>
#include <vector>

#include "rtc/peer_connection_interface.h"

namespace farend {

constexpr uint32_t kVideoSsrc = 1000;
constexpr uint32_t kAudioSsrc = 2000;

rtc::CodecInfo OpusCodec();  // payload type 111, stereo
rtc::CodecInfo H264Codec();  // payload type 119, packetization mode 1
// OpusCodec() and H264Codec() on 127.0.0.1, without a port range.
rtc::Configuration MediaConfig();

// The sending tracks of a far end: "video0" (kVideoSsrc) and "audio0" (kAudioSsrc).
std::vector<rtc::TrackInfo> MediaTracks();

}  // namespace farend
