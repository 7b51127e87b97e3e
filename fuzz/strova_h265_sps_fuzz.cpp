// Arbitrary bytes as an H.265 SPS after its NAL header: a successful parse gives a size within
// 1..16384, and the parse depends on the input alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/H265SpsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> sps(data, data + size);
  strova::H265SpsResult a, b;
  const bool ok = strova::ParseH265Sps(sps.data(), sps.size(), &a);
  if (ok && (a.width < 1 || a.height < 1 || a.width > 16384 || a.height > 16384)) std::abort();
  if (strova::ParseH265Sps(sps.data(), sps.size(), &b) != ok || a.width != b.width || a.height != b.height)
    std::abort();
  return 0;
}
