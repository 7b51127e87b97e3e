// Arbitrary bytes as an encoded video frame of either codec: the checks read only inside the
// bytes (a copy of exactly the given size, so that the sanitizer sees any read past its end), and
// a unit with a start code but a NAL header of the forbidden bit set is never well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  for (bool h265 : {false, true}) {
    const bool unit = nodrix::IsAnnexBAccessUnit(bytes.data(), bytes.size(), h265);
    nodrix::IsKeyAccessUnit(bytes.data(), bytes.size(), h265);
    if (unit && bytes.size() >= 4) {
      const size_t first = bytes[2] == 1 ? 3 : 4;
      if (first < bytes.size() && (bytes[first] & 0x80)) std::abort();
    }
  }
  return 0;
}
