#pragma once
// Text that comes from outside the process (broker messages, room events, HTTP replies, session
// descriptions, data-channel text) made safe for one log line: it can never start a new line or
// carry terminal controls, and it is valid UTF-8.
//   - C0 control codes and DEL are written as escapes: "\n", "\r", "\t", else "\x1b" style;
//   - every byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD;
//   - everything else, backslashes included, is kept, so well-formed text logs unchanged.
// The result holds no control code and is valid UTF-8, so escaping it again changes nothing.
#include <cstddef>
#include <string>

namespace logtext {
namespace detail {

// Length of the well-formed UTF-8 sequence at text[0] (of size bytes), or 0 when there is none.
inline size_t Utf8SequenceLength(const unsigned char* text, size_t size) {
  const unsigned char lead = text[0];
  size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (size < length || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xbf) return 0;
  }
  return length;
}

inline bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace detail

// Appends the safe form of data[0..size) to out.
inline void AppendEscaped(std::string& out, const char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const auto* text = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < size) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      if (!detail::NeedsEscape(c)) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    const size_t length = detail::Utf8SequenceLength(text + i, size - i);
    if (length == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for one stray byte
      ++i;
    } else {
      out.append(data + i, length);
      i += length;
    }
  }
}

// The safe form of text; a text that needs no change is returned as it is.
inline std::string Escaped(const std::string& text) {
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      if (detail::NeedsEscape(bytes[i])) break;
      ++i;
    } else {
      const size_t length = detail::Utf8SequenceLength(bytes + i, text.size() - i);
      if (length == 0) break;
      i += length;
    }
  }
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  AppendEscaped(out, text.data() + i, text.size() - i);
  return out;
}

inline std::string Escaped(const char* text) { return text ? Escaped(std::string(text)) : std::string(); }

}  // namespace logtext
