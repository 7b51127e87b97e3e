#pragma once
// A whole log line as every log sink writes it, whatever it quotes:
//   1. escaped (log_text.h): no control code, C1 code or line separator, valid UTF-8;
//   2. cut to the limit (kLogLineLimit) in bytes of the escaped text, at a character's or an
//      escape's start, followed by "… (N bytes)", N the length of the line that came; only as much
//      of a long line is read as is kept;
//   3. its secrets masked (secret_mask.h). The kept part is masked, so a secret the cut runs
//      through is masked to its end; a mask longer than the value it replaced can make the line
//      longer than the limit, and then it is cut once more.
// No line is longer than the limit and kLogTailLimit. A line that ends with the tail of an earlier
// cut and fits the limit without it keeps that tail: a line that passes through the sinks of two
// libraries is cut once and tells the length it first had. A library whose lines another sink
// receives with a prefix of its own (nodrix's and sio's lines reach strova's sink, strova's reach
// kelo_remote's) bounds its messages at kLogMessageLimit, which leaves room for that prefix.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "log_text.h"
#include "outside_text.h"
#include "secret_mask.h"

namespace logtext {

constexpr size_t kLogLineLimit = 4096;
// "… (" (5 bytes), at most 20 digits, " bytes)" (7 bytes).
constexpr size_t kLogTailLimit = 32;
// Room for the level, time, source and function a message gains in the sinks it passes later.
constexpr size_t kLogMessageLimit = kLogLineLimit - 256;

namespace detail {

// The length of the "… (N bytes)" that text ends with, or 0.
inline size_t CutTailLength(const std::string& text) {
  static const char kOpen[] = "\xe2\x80\xa6 (";
  static const char kClose[] = " bytes)";
  const size_t close = sizeof(kClose) - 1;
  const size_t open = sizeof(kOpen) - 1;
  if (text.size() < open + 1 + close || text.compare(text.size() - close, close, kClose) != 0) return 0;
  size_t digits = text.size() - close;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  const size_t count = text.size() - close - digits;
  if (count == 0 || count > 20 || digits < open || text.compare(digits - open, open, kOpen) != 0) return 0;
  return text.size() - (digits - open);
}

}  // namespace detail

// One log line as the sinks write it (see above).
inline std::string SafeLogLine(const std::string& text, size_t limit = kLogLineLimit) {
  size_t body = text.size();
  const size_t tail = detail::CutTailLength(text);
  if (tail > 0 && text.size() - tail <= limit) body = text.size() - tail;
  std::string kept;
  const size_t used = AppendEscaped(kept, text.data(), body, limit);
  std::string line = MaskSecrets(kept);
  if (used == body && line.size() <= limit) return line + text.substr(body);
  return detail::CutWithLength(std::move(line), limit, text.size());
}

inline std::string SafeLogLine(const char* text, size_t limit = kLogLineLimit) {
  return text ? SafeLogLine(std::string(text), limit) : std::string();
}

// A text of several lines of the library's own (a banner, a configuration, formatted JSON) as the
// sinks write it: its line breaks ("\r", "\n") and tabs are kept, everything else is escaped as in
// SafeLogLine; the whole text is masked, so that a value which spans lines is masked whole, and then
// each line is cut to the limit, N the length of that line as escaped and masked. The text as a
// whole is cut where it reaches kLogTextLines times the limit, N then the length of all of it.
constexpr size_t kLogTextLines = 4;

inline std::string SafeLogLines(const std::string& text, size_t limit = kLogLineLimit) {
  std::string escaped;
  for (size_t at = 0; at < text.size();) {
    const size_t run = std::strcspn(text.c_str() + at, "\r\n\t");
    const size_t end = std::min(text.size(), at + run);
    AppendEscaped(escaped, text.data() + at, end - at);
    at = end;
    if (at == text.size()) break;
    if (text[at] == '\0') {
      AppendEscaped(escaped, text.data() + at, 1);  // where the run stopped short of a break
    } else {
      escaped += text[at];  // a kept break
    }
    ++at;
  }
  const std::string masked = MaskSecrets(escaped);
  std::string out;
  out.reserve(masked.size());
  const size_t total = kLogTextLines * limit;
  for (size_t from = 0;;) {
    size_t end = masked.find('\n', from);
    if (end == std::string::npos) end = masked.size();
    const size_t room = total - std::min(total, out.size());
    if (end - from > room && room < limit) {
      return out + detail::CutWithLength(masked.substr(from, end - from), room, masked.size());
    }
    if (end - from <= limit) {
      out.append(masked, from, end - from);
    } else {
      out += detail::CutWithLength(masked.substr(from, end - from), limit, end - from);
    }
    if (end == masked.size()) return out;
    out += '\n';
    from = end + 1;
  }
}

inline std::string SafeLogLines(const char* text, size_t limit = kLogLineLimit) {
  return text ? SafeLogLines(std::string(text), limit) : std::string();
}

}  // namespace logtext
