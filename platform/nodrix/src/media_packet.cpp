#include "media_packet.h"

#include "rtc/media_types.h"

namespace nodrix {
namespace {

// Length of the start code at p (3 or 4), or 0.
size_t StartCodeAt(const uint8_t* p, size_t left) {
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

}  // namespace

bool IsAnnexBAccessUnit(const uint8_t* data, size_t size, bool h265) {
  size_t sc = StartCodeAt(data, size);
  if (sc == 0) return false;
  size_t i = sc;
  size_t units = 0;
  const size_t header_bytes = h265 ? 2 : 1;
  while (i < size) {
    // One NAL unit from i up to the next start code.
    size_t start = i;
    size_t next = size;
    size_t next_sc = 0;
    for (size_t j = i; j + 3 <= size; ++j) {
      if (data[j] == 0 && data[j + 1] == 0 &&
          (data[j + 2] == 1 || (j + 3 < size && data[j + 2] == 0 && data[j + 3] == 1))) {
        next = j;
        next_sc = data[j + 2] == 1 ? 3 : 4;
        break;
      }
    }
    // Trailing zero bytes belong to the stream, not to the unit.
    size_t end = next;
    while (end > start && data[end - 1] == 0 && next != size) --end;
    if (end - start < header_bytes) return false;
    if (data[start] & 0x80) return false;  // forbidden_zero_bit
    ++units;
    if (next == size) break;
    i = next + next_sc;
  }
  return units > 0;
}

bool IsKeyAccessUnit(const uint8_t* data, size_t size, bool h265) {
  // Every slice of a picture has the same NAL unit type, so the first one decides; what comes
  // before it (parameter sets, SEI, delimiters) is skipped. The rest of the unit is not read.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t header = data[i + 3];
    if (h265) {
      const int type = (header >> 1) & 0x3f;
      if (type >= 16 && type <= 21) return true;  // BLA, IDR, CRA
      if (type < 32) return false;                // another slice
    } else {
      const int type = header & 0x1f;
      if (type == 5) return true;                // IDR slice
      if (type >= 1 && type <= 4) return false;  // another slice (or a slice data partition)
    }
    i += 2;
  }
  return false;
}

}  // namespace nodrix
