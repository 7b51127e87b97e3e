// Any bytes made safe for a log line: no control code, valid UTF-8 by glibc's decoder, unchanged
// when escaped again, and unchanged in the first place when they were already valid and plain.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log_text.h"

namespace {

// True when glibc decodes the whole text as UTF-8.
bool DecodesAsUtf8(const std::string& text) {
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string copy = text;
  char* in = copy.data();
  size_t in_left = copy.size();
  std::string wide(copy.size() * 4 + 4, '\0');
  char* out = wide.data();
  size_t out_left = wide.size();
  return iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1) && in_left == 0;
}

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string safe = logtext::Escaped(text);
  if (HasControl(safe) || !DecodesAsUtf8(safe)) std::abort();
  if (logtext::Escaped(safe) != safe) std::abort();
  if (!HasControl(text) && DecodesAsUtf8(text) && safe != text) std::abort();
  return 0;
}
