#include "media_config.h"

#include "time_scale.h"

namespace farend {

// Entries as {kind, codec, payload type, param, clock rate, format parameters}.
rtc::CodecInfo OpusCodec() { return {0, 0, 111, 2, 48000, {}}; }

rtc::CodecInfo H264Codec() { return {1, 0, 119, 1, 90000, {{"packetization-mode", "1"}}}; }

rtc::Configuration MediaConfig() {
  rtc::Configuration c;
  c.connect_timeout_ms = testsupport::ScaledMs(c.connect_timeout_ms);  // a slow run's handshake
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  c.codecs = {OpusCodec(), H264Codec()};
  return c;
}

std::vector<rtc::TrackInfo> MediaTracks() {
  return {{"video0", kVideoSsrc, 1, "webrtc_group"}, {"audio0", kAudioSsrc, 0, "webrtc_group"}};
}

}  // namespace farend
