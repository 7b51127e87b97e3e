#pragma once
// The picture size of an H.264 sequence parameter set (cropping applied).
#include <cstdint>

namespace strova {

class BitReader;

// reader is positioned on the SPS RBSP right after the one-byte NAL header. False for a
// truncated or out-of-range SPS, or a size outside 1..16384 per side; width and height are
// written only on success.
bool ParseH264Sps(BitReader& reader, int32_t* width, int32_t* height);

}  // namespace strova
