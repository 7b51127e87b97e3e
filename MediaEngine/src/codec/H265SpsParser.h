#pragma once
// The coded picture size (conformance window not applied) of an H.265 sequence parameter set.
#include <cstddef>
#include <cstdint>

namespace strova {

struct H265SpsResult {
  int32_t width = 0;
  int32_t height = 0;
  int32_t general_profile_idc = 0;
  int32_t general_level_idc = 0;
  int32_t sps_video_parameter_set_id = 0;
};

// data: the SPS after its two-byte NAL header. Succeeds when the luma and chroma bit depths are
// equal, the ids and counts are in range and the size lies within 1..16384 per side.
bool ParseH265Sps(const uint8_t* data, size_t size, H265SpsResult* result);

}  // namespace strova
