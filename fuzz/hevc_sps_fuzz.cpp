// Feeds arbitrary bytes to the SPS size parser as an SPS after its NAL header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/hevc_sps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input size, so reads past the end are caught.
  const std::vector<uint8_t> sps(data, data + size);
  int32_t width = -1, height = -1;
  const bool ok = ParseSpsResolution(sps.data(), static_cast<uint32_t>(sps.size()), width, height);
  // A successful parse never gives a negative (wrapped) size.
  if (ok && (width < 0 || height < 0)) std::abort();
  // The parse is a pure function of its input.
  int32_t width2 = -1, height2 = -1;
  if (ParseSpsResolution(sps.data(), static_cast<uint32_t>(sps.size()), width2, height2) != ok ||
      width2 != width || height2 != height)
    std::abort();
  return 0;
}
