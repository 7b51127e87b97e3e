/*
 * Locates NAL units by their start codes in one pass and, separately, strips the
 * emulation-prevention bytes from a payload. Both work on the caller's buffer by offset and give
 * an empty result for a null one.
 */
#include "codec/NaluIndex.h"

namespace strova {

std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t size) {
  std::vector<NaluIndex> units;
  if (buffer == nullptr || size < 4) return units;
  const size_t end = size - 3;
  size_t i = 0;
  while (i < end) {
    const uint8_t third = buffer[i + 2];
    // A third byte above 1 cannot belong to a start code beginning at i, i + 1 or i + 2, so all
    // three are skipped; a zero could, so only one is.
    if (third > 1) {
      i += 3;
    } else if (third == 0) {
      i += 1;
    } else {
      if (buffer[i] == 0 && buffer[i + 1] == 0) {
        NaluIndex unit;
        unit.startOffset = (i > 0 && buffer[i - 1] == 0) ? i - 1 : i;
        unit.payloadOffset = i + 3;
        // A unit's size is known only when the next one is found; the last is closed after the
        // loop. For 00 00 00 01, the extra leading zero counts as start code, not as payload of
        // the unit before.
        if (!units.empty()) units.back().payloadSize = unit.startOffset - units.back().payloadOffset;
        units.push_back(unit);
      }
      i += 3;
    }
  }
  if (!units.empty()) units.back().payloadSize = size - units.back().payloadOffset;
  return units;
}

std::vector<uint8_t> UnescapeRbsp(const uint8_t* buffer, size_t size) {
  std::vector<uint8_t> out;
  if (buffer == nullptr) return out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    // Taking all three bytes at once restarts the zero count, so 00 00 03 00 00 03 becomes four
    // zeros.
    if (size - i >= 3 && buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(buffer[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace strova
