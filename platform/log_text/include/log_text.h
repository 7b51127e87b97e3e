#pragma once
// Text that comes from outside the process (broker messages, room events, HTTP replies, session
// descriptions, data-channel text) made safe for one log line: it can never start a new line or
// carry terminal controls, and it is valid UTF-8.
//   - C0 control codes and DEL are written as escapes: "\n", "\r", "\t", else "\x1b" style;
//   - the C1 control codes (U+0080 to U+009F) and the line and paragraph separators (U+2028,
//     U+2029), which some terminals and viewers take for a line break or a control sequence, are
//     written as JSON writes them: "\u0085", "\u009b", "\u2028";
//   - every byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD;
//   - everything else, backslashes included, is kept, so well-formed text logs unchanged.
// The result holds no control code and is valid UTF-8, so escaping it again changes nothing.
#include <algorithm>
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

// Whether the well-formed sequence of length bytes at text is a C1 code, U+2028 or U+2029.
inline bool IsEscapedCharacter(const unsigned char* text, size_t length) {
  return (length == 2 && text[0] == 0xc2 && text[1] <= 0x9f) ||
         (length == 3 && text[0] == 0xe2 && text[1] == 0x80 && (text[2] == 0xa8 || text[2] == 0xa9));
}

// The length of what text[0..size) starts with that is safe as it is.
inline size_t SafePrefixLength(const unsigned char* text, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (text[i] < 0x80) {
      if (NeedsEscape(text[i])) break;
      ++i;
    } else {
      const size_t length = Utf8SequenceLength(text + i, size - i);
      if (length == 0 || IsEscapedCharacter(text + i, length)) break;
      i += length;
    }
  }
  return i;
}

}  // namespace detail

// Appends the safe form of data[0..size) to out, one character or escape at a time, while out stays
// within limit bytes; returns how many bytes of data went in (size when all of them did).
inline size_t AppendEscaped(std::string& out, const char* data, size_t size,
                            size_t limit = std::string::npos) {
  static const char kHex[] = "0123456789abcdef";
  const auto* text = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < size) {
    // Plain text goes in whole; where the limit falls inside it, it is cut at a character's start.
    // The scan looks no further than the limit (and one character), so a huge text costs no more
    // than the part of it that is kept.
    const size_t room = limit == std::string::npos ? limit : limit - std::min(limit, out.size());
    const size_t scan = room >= size - i ? size - i : std::min(size - i, room + 4);
    const size_t safe = detail::SafePrefixLength(text + i, scan);
    if (safe > room) {
      size_t take = room;
      while (take > 0 && (text[i + take] & 0xc0) == 0x80) --take;
      out.append(data + i, take);
      return i + take;
    }
    out.append(data + i, safe);
    i += safe;
    if (i == size) break;
    const unsigned char c = text[i];
    char unit[8];
    size_t unit_size = 0;
    size_t used = 1;
    if (c == '\n' || c == '\r' || c == '\t') {
      unit[0] = '\\';
      unit[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      unit_size = 2;
    } else if (c < 0x80) {
      unit[0] = '\\';
      unit[1] = 'x';
      unit[2] = kHex[c >> 4];
      unit[3] = kHex[c & 0xf];
      unit_size = 4;
    } else if ((used = detail::Utf8SequenceLength(text + i, size - i)) == 0) {
      used = 1;  // U+FFFD for one stray byte
      unit[0] = '\xef';
      unit[1] = '\xbf';
      unit[2] = '\xbd';
      unit_size = 3;
    } else {
      // A C1 code or a separator: its code point as "\uXXXX".
      const unsigned code = used == 2 ? text[i + 1] : 0x2000u | (text[i + 2] & 0x3fu);
      const char escape[] = {'\\',
                             'u',
                             kHex[(code >> 12) & 0xf],
                             kHex[(code >> 8) & 0xf],
                             kHex[(code >> 4) & 0xf],
                             kHex[code & 0xf]};
      for (char e : escape) unit[unit_size++] = e;
    }
    if (out.size() + unit_size > limit) return i;
    out.append(unit, unit_size);
    i += used;
  }
  return size;
}

// The safe form of text; a text that needs no change is returned as it is.
inline std::string Escaped(const std::string& text) {
  const size_t safe =
      detail::SafePrefixLength(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (safe == text.size()) return text;
  std::string out(text, 0, safe);
  out.reserve(text.size() + 16);
  AppendEscaped(out, text.data() + safe, text.size() - safe);
  return out;
}

inline std::string Escaped(const char* text) { return text ? Escaped(std::string(text)) : std::string(); }

}  // namespace logtext
