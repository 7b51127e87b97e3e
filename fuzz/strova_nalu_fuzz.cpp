// Arbitrary bytes as an Annex B stream: every unit lies inside the buffer, units follow one
// another without overlap, and unescaping never grows the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/NaluIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  size_t end = 0;
  for (const strova::NaluIndex& u : strova::FindNaluIndices(bytes.data(), bytes.size())) {
    if (u.startOffset < end || u.payloadOffset < u.startOffset + 3 || u.payloadOffset > size ||
        u.payloadSize > size - u.payloadOffset)
      std::abort();
    end = u.payloadOffset + u.payloadSize;
    if (strova::UnescapeRbsp(bytes.data() + u.payloadOffset, u.payloadSize).size() > u.payloadSize)
      std::abort();
  }
  return 0;
}
