#pragma once
// Media frames as the media session and the connection hand them to each other: the header of a
// whole encoded frame, and checks of access units.
#include <cstddef>
#include <cstdint>

namespace nodrix {

constexpr uint8_t kKindAudio = 0;
constexpr uint8_t kKindVideo = 1;
constexpr uint8_t kAudioCodecOpus = 0;
constexpr uint32_t kMaxMediaFrameBytes = 8u * 1024 * 1024;

// The header of a whole encoded media frame.
struct MediaHeader {
  uint32_t ssrc = 0;
  uint32_t sequence = 0;  // per ssrc, one more for every frame (received: a gap where frames were lost)
  uint32_t rtp_timestamp = 0;
  int64_t timestamp = 0;
  int64_t capture_ntp_ms = 0;  // the sender's capture time in NTP milliseconds, 0 = none
  uint8_t kind = 0;            // 0 audio, 1 video
  uint8_t key_frame = 0;
  uint8_t codec = 0;
};

// Whether the bytes are an Annex-B access unit: a start code first, then NAL units whose headers
// have the forbidden bit clear and that are not empty.
bool IsAnnexBAccessUnit(const uint8_t* data, size_t size, bool h265);

// Whether an Annex-B access unit starts a picture that decodes on its own (H.264: an IDR slice;
// H.265: an IRAP picture), read from its first slice.
bool IsKeyAccessUnit(const uint8_t* data, size_t size, bool h265);

}  // namespace nodrix
