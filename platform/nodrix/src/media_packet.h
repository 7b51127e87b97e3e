#pragma once
// Media frames as they arrive from the far end: a header and one whole encoded frame.
// Everything here is checked before it reaches a decoder or the receiver, so that a stream of
// garbage is dropped frame by frame.
#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace nodrix {

constexpr uint8_t kKindAudio = 0;
constexpr uint8_t kKindVideo = 1;
constexpr uint8_t kAudioCodecOpus = 0;
constexpr uint32_t kMaxMediaFrameBytes = 8u * 1024 * 1024;

// A media frame: its header and a view of its bytes inside the payload it was read from.
struct MediaPacketView {
  MediaHeader header;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Reads and checks one media frame payload. False, with a reason, when the header is cut short,
// the kind or codec is unknown, the frame is empty or too large, or a video frame of an Annex-B
// codec (H.264, H.265) is not made of start-code-delimited NAL units.
bool ParseMediaPacket(const uint8_t* payload, size_t size, MediaPacketView* out, const char** error);

// Whether the bytes are an Annex-B access unit: a start code first, then NAL units whose headers
// have the forbidden bit clear and that are not empty.
bool IsAnnexBAccessUnit(const uint8_t* data, size_t size, bool h265);

}  // namespace nodrix
