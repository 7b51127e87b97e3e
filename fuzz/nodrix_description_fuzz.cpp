// Arbitrary bytes as a remote description and as a remote candidate: either refused with a
// reason, or accepted and then written back out and read again to the same description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nodrix::Description d;
  std::string error;
  if (nodrix::ParseDescription(text, &d, &error)) {
    nodrix::Description again;
    if (!nodrix::ParseDescription(nodrix::FormatDescription(d), &again, &error)) std::abort();
    if (nodrix::FormatDescription(again) != nodrix::FormatDescription(d)) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  nodrix::Candidate c;
  if (nodrix::ParseCandidate(text, &c, &error)) {
    nodrix::Candidate back;
    if (!nodrix::ParseCandidate(nodrix::FormatCandidate(c), &back, &error) || !back.SameAddress(c)) {
      std::abort();
    }
  }
  return 0;
}
