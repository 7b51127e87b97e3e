#pragma once
// Our session-description text: the tracks, data channels, codecs and host candidates of one
// side, and the per-session token that the far end must prove it has seen.
//
//   nodrix-sdp 1
//   type offer
//   token 0123456789abcdef0123456789abcdef
//   track video 1234 cam0 webrtc_group
//   codec 1 0 119 1 90000 packetization-mode=1;profile-level-id=42001f
//   channel reliableDatachannel 1 1 -1 -1
//   candidate 1 host 127.0.0.1 40000 40000 0123456789abcdef0123456789abcdef
//   end
//
// Texts (ids, labels, parameters) are percent-escaped so that they never hold blanks or line
// breaks. Anything that does not parse is refused as a whole.
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/rtc_types.h"

namespace nodrix {

constexpr size_t kMaxDescriptionBytes = 64 * 1024;
constexpr size_t kMaxTracks = 256;
constexpr size_t kMaxCodecs = 64;
constexpr size_t kMaxChannels = 64;
constexpr size_t kMaxCandidates = 32;
constexpr size_t kTokenHexLength = 32;

// One host address of a side: where its datagrams and its stream connection are received.
struct Candidate {
  uint32_t foundation = 0;
  std::string ip;  // dotted IPv4
  uint16_t udp_port = 0;
  uint16_t tcp_port = 0;
  std::string token;  // the token of the session the candidate belongs to

  bool SameAddress(const Candidate& other) const {
    return ip == other.ip && udp_port == other.udp_port && tcp_port == other.tcp_port;
  }
};

struct ChannelDescription {
  std::string label;
  rtc::DataChannelInit init;
};

struct Description {
  std::string type;   // "offer" or "answer"
  std::string token;  // 32 lowercase hex digits
  std::vector<rtc::TrackInfo> tracks;
  std::vector<rtc::CodecInfo> codecs;
  std::vector<ChannelDescription> channels;
  std::vector<Candidate> candidates;
};

std::string FormatDescription(const Description& description);
// False (with a reason) when the text is not a whole, valid description.
bool ParseDescription(const std::string& text, Description* out, std::string* error);

// A candidate on its own, as the candidate callback gives it and AddIceCandidate takes it.
std::string FormatCandidate(const Candidate& candidate);
bool ParseCandidate(const std::string& text, Candidate* out, std::string* error);

bool IsToken(const std::string& text);

}  // namespace nodrix
