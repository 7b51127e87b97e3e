#include "common/hevc_sps_parser.h"

#include <cstddef>

#include "common/bit_buffer.h"

namespace {

constexpr size_t kWorkingBufferBytes = 128;
constexpr size_t kMaxSpsBytes = kWorkingBufferBytes - 1;
constexpr int kMaxSubLayers = 8;

// Copies sps into out without its emulation-prevention bytes (00 00 03 -> 00 00), at most
// kMaxSpsBytes of output. Returns the number of bytes written.
size_t RemoveEmulationPrevention(const uint8_t* sps, size_t size, uint8_t* out) {
  size_t written = 0;
  size_t i = 0;
  while (i < size && written < kMaxSpsBytes) {
    if (size - i >= 3 && sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 3) {
      out[written++] = 0;
      if (written < kMaxSpsBytes) out[written++] = 0;
      i += 3;
    } else {
      out[written++] = sps[i++];
    }
  }
  return written;
}

// general_profile_space .. general_level_idc, or the profile part of a sub-layer: 1 byte,
// 4 bytes, 4 bits, 43 bits, 1 bit.
bool SkipProfile(BitBuffer& bits) {
  return bits.ConsumeBytes(1) && bits.ConsumeBytes(4) && bits.ConsumeBits(4) && bits.ConsumeBits(43) &&
         bits.ConsumeBits(1);
}

}  // namespace

bool ParseSpsResolution(const uint8_t* sps, uint32_t size, int32_t& width, int32_t& height) {
  if (!sps) return false;
  uint8_t buffer[kWorkingBufferBytes];
  const size_t length = RemoveEmulationPrevention(sps, size, buffer);
  BitBuffer bits(buffer, length);

  uint32_t max_sub_layers_minus1 = 0;
  if (!bits.ConsumeBits(4) || !bits.ReadBits(max_sub_layers_minus1, 3) || !bits.ConsumeBits(1)) return false;

  // profile_tier_level: the general part, then the per-sub-layer presence flags.
  if (!SkipProfile(bits) || !bits.ConsumeBytes(1)) return false;
  bool profile_present[kMaxSubLayers] = {};
  bool level_present[kMaxSubLayers] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    uint32_t flag = 0;
    if (!bits.ReadBits(flag, 1)) return false;
    profile_present[i] = flag != 0;
    if (!bits.ReadBits(flag, 1)) return false;
    level_present[i] = flag != 0;
  }
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i)
      if (!bits.ConsumeBits(2)) return false;
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i] && !SkipProfile(bits)) return false;
    if (level_present[i] && !bits.ConsumeBytes(1)) return false;
  }

  uint32_t value = 0;
  if (!bits.ReadExponentialGolomb(value)) return false;  // sps_seq_parameter_set_id
  uint32_t chroma_format_idc = 0;
  if (!bits.ReadExponentialGolomb(chroma_format_idc)) return false;
  uint32_t separate_colour_plane = 0;
  if (chroma_format_idc == 3 && !bits.ReadBits(separate_colour_plane, 1)) return false;

  uint32_t coded_width = 0;
  uint32_t coded_height = 0;
  if (!bits.ReadExponentialGolomb(coded_width) || !bits.ReadExponentialGolomb(coded_height)) return false;
  if (coded_width > INT32_MAX || coded_height > INT32_MAX) return false;
  width = static_cast<int32_t>(coded_width);
  height = static_cast<int32_t>(coded_height);

  uint32_t conformance_window = 0;
  if (!bits.ReadBits(conformance_window, 1)) return false;
  if (conformance_window) {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (!bits.ReadExponentialGolomb(left) || !bits.ReadExponentialGolomb(right) ||
        !bits.ReadExponentialGolomb(top) || !bits.ReadExponentialGolomb(bottom))
      return false;
    const bool chroma_subsampled =
        separate_colour_plane == 0 && (chroma_format_idc == 1 || chroma_format_idc == 2);
    const int64_t sub_width = chroma_subsampled ? 2 : 1;
    const int64_t sub_height = (separate_colour_plane == 0 && chroma_format_idc == 1) ? 2 : 1;
    // 64-bit arithmetic: a crop as large as the picture (or larger) is refused, never wrapped.
    const int64_t cropped_width = int64_t{coded_width} - sub_width * (int64_t{left} + int64_t{right});
    const int64_t cropped_height = int64_t{coded_height} - sub_height * (int64_t{top} + int64_t{bottom});
    if (cropped_width <= 0 || cropped_height <= 0) return false;
    width = static_cast<int32_t>(cropped_width);
    height = static_cast<int32_t>(cropped_height);
  }
  return true;
}
