// Arbitrary bytes as an H.264 SPS RBSP: a successful parse gives a size within 1..16384.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/BitReader.h"
#include "codec/H264SpsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> sps(data, data + size);
  strova::BitReader reader(sps.data(), sps.size());
  int32_t width = -1, height = -1;
  if (strova::ParseH264Sps(reader, &width, &height) &&
      (width < 1 || height < 1 || width > 16384 || height > 16384))
    std::abort();
  return 0;
}
