/*
 * Walks the fields of an H.264 SPS in their coded order to reach the macroblock counts and
 * cropping offsets, from which it computes the picture size. Fields have no markers, so each one
 * before the size must be read or skipped with its exact length, even when its value is not used.
 * BitReader does not drop emulation-prevention bytes, so the caller must have removed them, as
 * UnescapeRbsp does. Any read that runs out of bits ends the parse with false.
 */
#include "codec/H264SpsParser.h"

#include <algorithm>
#include <iterator>

#include "codec/BitReader.h"
#include "codec/NaluIndex.h"

namespace strova {
namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
constexpr uint32_t kChromaProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134};

// Moves the reader past one scaling list without keeping its values. A delta is coded only while
// nextScale is not 0; once it becomes 0 the remaining entries take no bits, so the loop runs on
// without reading.
bool SkipScalingList(BitReader& reader, int entries) {
  int32_t lastScale = 8, nextScale = 8;
  for (int j = 0; j < entries; ++j) {
    if (nextScale != 0) {
      int32_t delta = 0;
      if (!reader.ReadSignedExponentialGolomb(delta)) return false;
      if (delta < -128 || delta > 127) return false;
      // Adding 256 keeps the dividend positive for negative deltas: from 8, a delta of -128 gives
      // 136, and a delta of -8 gives 0, which ends the coded deltas.
      nextScale = (lastScale + delta + 256) % 256;
    }
    if (nextScale != 0) lastScale = nextScale;
  }
  return true;
}

}  // namespace

bool ParseH264Sps(BitReader& reader, int32_t* width, int32_t* height) {
  uint32_t profile = 0, value = 0;
  // The 16 skipped bits are the constraint flags byte and the level byte.
  if (!reader.ReadBits(profile, 8) || !reader.ConsumeBits(16)) return false;
  if (!reader.ReadExponentialGolomb(value)) return false;  // seq_parameter_set_id

  // Profiles outside the list do not code the chroma format; 4:2:0, which is format 1, then
  // applies and later sets the cropping units.
  uint32_t chromaFormat = 1, separateColourPlane = 0;
  if (std::find(std::begin(kChromaProfiles), std::end(kChromaProfiles), profile) !=
      std::end(kChromaProfiles)) {
    if (!reader.ReadExponentialGolomb(chromaFormat)) return false;
    if (chromaFormat == 3 && !reader.ReadBits(separateColourPlane, 1)) return false;
    // value only receives fields that are passed over; it is overwritten by the next such read.
    if (!reader.ReadExponentialGolomb(value) || !reader.ReadExponentialGolomb(value))
      return false;                            // bit depths
    if (!reader.ConsumeBits(1)) return false;  // qpprime_y_zero_transform_bypass_flag
    uint32_t matrixPresent = 0;
    if (!reader.ReadBits(matrixPresent, 1)) return false;
    if (matrixPresent) {
      // Format 3 (4:4:4) codes six 8x8 lists instead of two, after the six 4x4 lists. The index
      // therefore decides between 16 and 64 entries below.
      const int lists = chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        uint32_t listPresent = 0;
        if (!reader.ReadBits(listPresent, 1)) return false;
        if (listPresent && !SkipScalingList(reader, i < 6 ? 16 : 64)) return false;
      }
    }
  }

  uint32_t log2MaxFrameNum = 0;
  // The coded number is the log2 minus 4, so 28 stands for a 32-bit frame number.
  if (!reader.ReadExponentialGolomb(log2MaxFrameNum) || log2MaxFrameNum > 28) return false;
  uint32_t pocType = 0;
  if (!reader.ReadExponentialGolomb(pocType)) return false;
  if (pocType == 0) {
    uint32_t log2MaxPocLsb = 0;
    if (!reader.ReadExponentialGolomb(log2MaxPocLsb) || log2MaxPocLsb > 28) return false;
  } else if (pocType == 1) {
    uint32_t cycle = 0;
    if (!reader.ConsumeBits(1) || !reader.ReadExponentialGolomb(value) ||
        !reader.ReadExponentialGolomb(value) || !reader.ReadExponentialGolomb(cycle)) {
      return false;
    }
    // cycle comes from the stream and may be huge, but each pass consumes at least one bit or
    // fails, so the data length bounds the loop.
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!reader.ReadExponentialGolomb(value)) return false;
    }
  }
  if (!reader.ReadExponentialGolomb(value) || !reader.ConsumeBits(1))
    return false;  // max_num_ref_frames, gaps

  uint32_t widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0, frameMbsOnly = 0;
  if (!reader.ReadExponentialGolomb(widthMbsMinus1) || !reader.ReadExponentialGolomb(heightMapUnitsMinus1)) {
    return false;
  }
  if (!reader.ReadBits(frameMbsOnly, 1)) return false;
  // This flag is coded only when frame_mbs_only_flag is 0; skipping it in the other case would
  // shift every later field by one bit.
  if (!frameMbsOnly && !reader.ConsumeBits(1)) return false;  // mb_adaptive_frame_field_flag
  if (!reader.ConsumeBits(1)) return false;                   // direct_8x8_inference_flag

  uint32_t cropping = 0, left = 0, right = 0, top = 0, bottom = 0;
  if (!reader.ReadBits(cropping, 1)) return false;
  if (cropping && (!reader.ReadExponentialGolomb(left) || !reader.ReadExponentialGolomb(right) ||
                   !reader.ReadExponentialGolomb(top) || !reader.ReadExponentialGolomb(bottom))) {
    return false;
  }
  if (!reader.ConsumeBits(1)) return false;  // vui_parameters_present_flag

  // In 64 bits so that no coded value can overflow; the result must fit a picture.
  int64_t cropUnitX = 1, cropUnitY = 2 - static_cast<int64_t>(frameMbsOnly);
  // Cropping offsets count chroma samples, so they are scaled up to luma ones. Monochrome and
  // separately coded planes have no subsampling and keep the units set above.
  if (!separateColourPlane && chromaFormat != 0) {
    const int64_t subWidth = chromaFormat == 3 ? 1 : 2;
    const int64_t subHeight = chromaFormat == 1 ? 2 : 1;
    cropUnitX = subWidth;
    cropUnitY = subHeight * (2 - static_cast<int64_t>(frameMbsOnly));
  }
  const int64_t w =
      16 * (static_cast<int64_t>(widthMbsMinus1) + 1) - cropUnitX * (static_cast<int64_t>(left) + right);
  // Without frame_mbs_only_flag a map unit covers two macroblock rows, hence the factor 2. A coded
  // height of 67 with the flag set gives 16 * 68 = 1088 rows; a bottom offset of 4 in 4:2:0
  // removes 2 * 4, leaving 1080.
  const int64_t h =
      16 * (2 - static_cast<int64_t>(frameMbsOnly)) * (static_cast<int64_t>(heightMapUnitsMinus1) + 1) -
      cropUnitY * (static_cast<int64_t>(top) + bottom);
  // Cropping can exceed the coded size and make a side zero or negative, so the lower bound
  // matters as much as the upper one.
  if (w < 1 || h < 1 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

}  // namespace strova
