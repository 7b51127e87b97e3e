// Any bytes made safe for a log line: no control code, valid UTF-8 by glibc's decoder, unchanged
// when escaped again, and unchanged in the first place when they were already valid and plain. The
// whole line as the sinks write it (escaped, cut, masked) holds the same and stays within the limit
// and the tail; a text of several lines keeps only its breaks and tabs and each line stays within it.
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_line.h"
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

// A C0 code or DEL (except the kept characters), a C1 code, U+2028 or U+2029.
bool HasControl(const std::string& text, const char* kept = "") {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 || c == 0x7f) && (c == 0 || std::strchr(kept, c) == nullptr)) return true;
    const auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
    const auto third = static_cast<unsigned char>(i + 2 < text.size() ? text[i + 2] : 0);
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
    if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) return true;
  }
  return false;
}

constexpr size_t kBound = logtext::kLogLineLimit + logtext::kLogTailLimit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string safe = logtext::Escaped(text);
  if (HasControl(safe) || !DecodesAsUtf8(safe)) std::abort();
  if (logtext::Escaped(safe) != safe) std::abort();
  if (!HasControl(text) && DecodesAsUtf8(text) && safe != text) std::abort();

  const std::string line = logtext::SafeLogLine(text);
  if (HasControl(line) || !DecodesAsUtf8(line) || line.size() > kBound) std::abort();
  const std::string lines = logtext::SafeLogLines(text);
  if (HasControl(lines, "\r\n\t") || !DecodesAsUtf8(lines)) std::abort();
  for (size_t from = 0, end = 0; from <= lines.size(); from = end + 1) {
    end = std::min(lines.find('\n', from), lines.size());
    if (end - from > kBound) std::abort();
  }
  return 0;
}
