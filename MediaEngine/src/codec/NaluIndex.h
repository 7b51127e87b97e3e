#pragma once
// Annex B byte streams: where the NAL units lie, and their payloads without emulation prevention.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace strova {

struct NaluIndex {
  size_t startOffset = 0;    // first byte of the start code
  size_t payloadOffset = 0;  // first byte after the start code (the NAL header)
  size_t payloadSize = 0;    // bytes up to the next start code or the end
};

// Units found after three- and four-byte start codes, in stream order.
std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t size);
// The bytes with every 00 00 03 turned into 00 00.
std::vector<uint8_t> UnescapeRbsp(const uint8_t* buffer, size_t size);

// Pictures larger than this on a side are refused by the parameter-set parsers.
constexpr int64_t kMaxPictureSide = 16384;

}  // namespace strova
