/*
 * Steps through an H.265 SPS bit by bit to pick out the ids, profile, level and picture size.
 * EpbBitReader drops emulation-prevention bytes while loading, so the data must be passed still
 * escaped. Its reads report no errors, so validity rests on the minimum size and the range checks
 * here. Results are stored as they are met, so the caller may use them only after a true return.
 */
#include "codec/H265SpsParser.h"

#include "codec/EpbBitReader.h"
#include "codec/NaluIndex.h"

namespace strova {

bool ParseH265Sps(const uint8_t* data, size_t size, H265SpsResult* result) {
  if (data == nullptr || result == nullptr || size < 20) return false;
  EpbBitReader reader(data, size);
  const uint8_t first = static_cast<uint8_t>(reader.ReadBits(8));
  result->sps_video_parameter_set_id = first >> 4;
  // The low bit left over is the temporal nesting flag, which is not used.
  const int maxSubLayersMinus1 = (first >> 1) & 7;
  if (maxSubLayersMinus1 > 6) return false;

  // profile_tier_level(1, sps_max_sub_layers_minus1)
  reader.ReadBits(2);  // general_profile_space
  reader.ReadBits(1);  // general_tier_flag
  result->general_profile_idc = static_cast<int32_t>(reader.ReadBits(5));
  reader.ReadBits(32);  // general_profile_compatibility_flag
  reader.ReadBits(4);   // progressive, interlaced, non-packed, frame-only
  // Reads longer than 32 bits are fine here because the value is dropped.
  reader.ReadBits(44);  // constraint bits and the one-bit flag after them
  result->general_level_idc = static_cast<int32_t>(reader.ReadBits(8));
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = reader.ReadBits(1) != 0;
    levelPresent[i] = reader.ReadBits(1) != 0;
  }
  if (maxSubLayersMinus1 > 0) {
    // When sub-layers exist, the flag pairs are padded to eight: with 2 sub-layers, two pairs are
    // read above and six padding pairs here, 16 bits in all.
    for (int i = maxSubLayersMinus1; i < 8; ++i) reader.ReadBits(2);
  }
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    // A sub-layer profile is as long as the general one: 2 + 1 + 5 + 32 + 4 + 44 = 88 bits.
    if (profilePresent[i]) reader.ReadBits(88);
    if (levelPresent[i]) reader.ReadBits(8);
  }

  if (reader.ReadUe() > 15) return false;  // sps_seq_parameter_set_id
  const uint32_t chromaFormat = reader.ReadUe();
  if (chromaFormat > 3) return false;
  if (chromaFormat == 3) reader.ReadBits(1);  // separate_colour_plane_flag
  const uint32_t width = reader.ReadUe();
  const uint32_t height = reader.ReadUe();
  if (reader.ReadBits(1)) {
    for (int i = 0; i < 4; ++i) reader.ReadUe();  // conformance window, not applied
  }
  const uint32_t lumaDepth = reader.ReadUe();
  const uint32_t chromaDepth = reader.ReadUe();
  // The codes are unsigned, and ReadUe's 0xFFFFFFFF for an overlong code is refused by the upper
  // bound as well.
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) return false;
  result->width = static_cast<int32_t>(width);
  result->height = static_cast<int32_t>(height);
  return lumaDepth == chromaDepth;
}

}  // namespace strova
