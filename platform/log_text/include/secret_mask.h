#pragma once
// Secrets in a text that a log line quotes, found by a scan that needs neither valid JSON nor a
// whole description, so that a text that breaks off or is written loosely is masked all the same:
//   - the value of an "ice-pwd:" attribute, up to the end of its line or of the JSON string it
//     sits in;
//   - the value of every member named like a secret (IsSecretName), whatever the value is: a string
//     in double or single quotes to its closing quote, an object or array to its matching close, a
//     number or literal to the next delimiter, and each of them to the end of a text that breaks
//     off first. JSON held in a string of other JSON (its quotes escaped) is scanned the same way.
//     A name is compared with its "\u0074" escapes undone (in held JSON "\\u0074", one backslash
//     more per level);
//   - the same values after a name without quotes, as scripts write their keys ({token: "..."}),
//     and after a secret name and "=", as in a URL's query ("?token=...&") or a bare
//     "access_token=...": there a value without quotes ends at "&", "#", a blank or a delimiter.
// A value already masked by one of the libraries' own masks (at most 4 characters, then "******")
// is kept, so masking twice changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace logtext {

constexpr char kSecretMask[] = "******";

namespace detail {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(const char* text, size_t size, const char* lower) {
  size_t i = 0;
  for (; i < size; ++i) {
    if (lower[i] == '\0' || LowerAscii(text[i]) != lower[i]) return false;
  }
  return lower[i] == '\0';
}

inline bool EndsWithNoCase(const char* text, size_t size, const char* lower) {
  const size_t length = std::strlen(lower);
  return size >= length && EqualsNoCase(text + size - length, length, lower);
}

}  // namespace detail

// A member name that holds a secret, in any letter case: the names the service and the media
// engines use for one ("lumoData", "pwd", "sig", ...) and every name ending in "password",
// "secret", "token" or "credential" ("token", "mqtt_password", "client_secret", ...).
inline bool IsSecretName(const char* name, size_t size) {
  static const char* const kNames[] = {"lumodata",    "passwd",    "pwd", "icepwd", "ice-pwd",
                                       "credentials", "signature", "sig", "usersig"};
  static const char* const kEndings[] = {"password", "secret", "token", "credential"};
  if (size < 3) return false;  // the shortest names are "pwd" and "sig"
  for (const char* known : kNames) {
    if (detail::EqualsNoCase(name, size, known)) return true;
  }
  for (const char* ending : kEndings) {
    if (detail::EndsWithNoCase(name, size, ending)) return true;
  }
  return false;
}

namespace detail {

// What the libraries' own masks leave: up to 4 characters, then the mask.
inline bool AlreadyMasked(const char* value, size_t size) {
  const size_t mask = sizeof(kSecretMask) - 1;
  return size >= mask && size <= mask + 4 && std::string(value + size - mask, mask) == kSecretMask;
}

inline size_t BackslashesBefore(const std::string& text, size_t at) {
  size_t count = 0;
  while (at > count && text[at - count - 1] == '\\') ++count;
  return count;
}

// The end of a string opened by `quote` with `level` backslashes before it (0 in plain JSON, 1 in
// JSON held in a string, ...): where the backslashes of its closing quote begin, *closed true. A
// double quote with fewer backslashes ends the string that holds this one, and with it this string;
// so does the end of the text.
inline size_t StringEnd(const std::string& text, size_t from, size_t level, char quote = '"',
                        bool* closed = nullptr) {
  if (closed) *closed = false;
  for (size_t at = text.find_first_of("\"'", from); at != std::string::npos;
       at = text.find_first_of("\"'", at + 1)) {
    const size_t slashes = BackslashesBefore(text, at);
    if (text[at] == quote && slashes >= level && (slashes - level) % (2 * level + 2) == 0) {
      if (closed) *closed = true;
      return at - level;
    }
    if (text[at] == '"' && slashes < level) return at - slashes;
  }
  return text.size();
}

// The end of the object or array that opens at `open`, just past its matching close; strings in it
// (double-quoted at `level`, or single-quoted) are passed over whole. text.size() when the text
// breaks off first; where the string holding it ends when it is held in one.
inline size_t ContainerEnd(const std::string& text, size_t open, size_t level) {
  size_t depth = 0;
  for (size_t at = open; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at + 1;
    } else if (c == '"' || c == '\'') {
      const size_t slashes = BackslashesBefore(text, at);
      if (c == '"' && slashes < level) return at - slashes;
      if (c == '"' && slashes > level) continue;
      const size_t string_level = c == '"' ? level : slashes;
      bool closed = false;
      const size_t end = StringEnd(text, at + 1, string_level, c, &closed);
      if (!closed) return end;
      at = end + string_level;
    }
  }
  return text.size();
}

// The end of a value that is not a string (number, literal): the first delimiter (a double quote
// ends the string that holds the JSON) or the end.
inline size_t BareValueEnd(const std::string& text, size_t from) {
  const size_t end = text.find_first_of(",}] \t\r\n\\\"", from);
  return end == std::string::npos ? text.size() : end;
}

// Past blanks, and in held JSON past the escapes of blanks ("\t", "\n", "\r" behind `level`
// backslashes) that a formatted document leaves there.
inline size_t SkipBlanks(const std::string& text, size_t at, size_t level) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (level > 0 && c == '\\' && at + level < text.size() &&
               text.compare(at, level, std::string(level, '\\')) == 0 &&
               std::strchr("tnr", text[at + level]) != nullptr && text[at + level] != '\0') {
      at += level + 1;
    } else {
      break;
    }
  }
  return at;
}

// The value of the "ice-pwd:" attribute at colon: up to the end of its line or JSON string.
inline size_t AttributeValueEnd(const std::string& text, size_t from) {
  const size_t end = text.find_first_of("\r\n\\\"", from);
  return end == std::string::npos ? text.size() : end;
}

inline bool HasBackslashes(const std::string& text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = 0; i < count; ++i) {
    if (text[at + i] != '\\') return false;
  }
  return true;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The name that starts at `from` inside a quote with `level` backslashes before it: its characters up
// to the next quote or backslash, with the "\uXXXX" escapes of its level ("u" behind level + 1
// backslashes) undone; a character beyond ASCII comes out as one that is in no name. *end is where
// the name stops.
inline std::string MemberName(const std::string& text, size_t from, size_t level, size_t* end) {
  std::string name;
  size_t at = from;
  while (at < text.size() && text[at] != '"' && text[at] != '\'') {
    if (text[at] != '\\') {
      name += text[at++];
      continue;
    }
    const size_t hex = at + level + 2;
    if (!HasBackslashes(text, at, level + 1) || hex + 4 > text.size() || text[hex - 1] != 'u') break;
    int code = 0;
    for (size_t i = hex; i < hex + 4 && code >= 0; ++i) {
      const int digit = HexValue(text[i]);
      code = digit < 0 ? -1 : code * 16 + digit;
    }
    if (code < 0) break;
    name += code > 0 && code < 0x80 ? static_cast<char>(code) : '\x01';
    at = hex + 4;
  }
  *end = at;
  return name;
}

// The end of a value without quotes after a name without them: "&", "#", a blank, a quote, a
// delimiter, or a backslash that is not one of the escapes a log line writes for a control code.
inline size_t LooseValueEnd(const std::string& text, size_t from) {
  size_t at = from;
  while (at < text.size() && std::strchr("&#,;}] \t\r\n\"'", text[at]) == nullptr) {
    if (text[at] == '\\' && (at + 1 >= text.size() || (text[at + 1] != 'x' && text[at + 1] != 'u'))) break;
    ++at;
  }
  return at;
}

// The span of the value at `at`, which follows the name of a secret: a string in double quotes
// (behind `level` backslashes) or single quotes, an object or array, else a bare value: after a name
// without quotes (loose) to where LooseValueEnd finds its end, else to the next delimiter.
inline bool ValueSpan(const std::string& text, size_t at, size_t level, bool loose, size_t* begin,
                      size_t* end) {
  if (at >= text.size()) return false;
  if (text.compare(at, level + 1, std::string(level, '\\') + '"') == 0) {
    *begin = at + level + 1;
    *end = StringEnd(text, *begin, level);
  } else if (text[at] == '\'') {
    *begin = at + 1;
    *end = StringEnd(text, *begin, 0, '\'');
  } else if (text[at] == '{' || text[at] == '[') {
    *begin = at;
    *end = ContainerEnd(text, at, level);
  } else if (loose) {
    *begin = at;
    *end = LooseValueEnd(text, at);
  } else if (text[at] == '\\' || text[at] == '"') {
    return false;
  } else {
    *begin = at;
    *end = BareValueEnd(text, at);
  }
  return true;
}

// If a member named like a secret starts at the quote (double or single) at `quote`, the span of
// its value.
inline bool SecretMemberValue(const std::string& text, size_t quote, size_t* begin, size_t* end) {
  const char mark = text[quote];
  const size_t level = BackslashesBefore(text, quote);
  size_t at = 0;
  const std::string name = MemberName(text, quote + 1, level, &at);
  if (!IsSecretName(name.data(), name.size())) return false;
  if (!HasBackslashes(text, at, level) || at + level >= text.size() || text[at + level] != mark) return false;
  at = SkipBlanks(text, at + level + 1, level);
  if (at >= text.size() || text[at] != ':') return false;
  return ValueSpan(text, SkipBlanks(text, at + 1, level), level, false, begin, end);
}

inline bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// If a name without quotes that is named like a secret starts at `at` and is followed by ":" (a
// script's key) or "=" (a query's or a bare pair), the span of its value. A value in double quotes
// may stand behind backslashes (in JSON held in a string): their count is its level.
inline bool SecretPairValue(const std::string& text, size_t at, size_t* begin, size_t* end) {
  size_t name_end = at;
  while (name_end < text.size() && IsNameCharacter(text[name_end])) ++name_end;
  if (name_end == text.size() || !IsSecretName(text.data() + at, name_end - at)) return false;
  size_t value = name_end + 1;
  if (text[name_end] != '=') {
    const size_t colon = SkipBlanks(text, name_end, 0);
    if (colon >= text.size() || text[colon] != ':') return false;
    value = SkipBlanks(text, colon + 1, 0);
  }
  size_t level = 0;
  while (value + level < text.size() && text[value + level] == '\\') ++level;
  if (value + level >= text.size() || text[value + level] != '"') level = 0;
  return ValueSpan(text, value, level, true, begin, end);
}

}  // namespace detail

// The text with every secret found by the scan above replaced by "******".
inline std::string MaskSecrets(const std::string& text) {
  static const char kAttribute[] = "ice-pwd:";
  std::string out;
  size_t copied = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = 0;
    size_t end = 0;
    bool found = false;
    if (text[at] == '"' || text[at] == '\'') {
      found = detail::SecretMemberValue(text, at, &begin, &end);
    } else if ((text[at] == 'i' || text[at] == 'I') &&
               detail::EqualsNoCase(text.data() + at, std::min(text.size() - at, sizeof(kAttribute) - 1),
                                    kAttribute)) {
      begin = at + sizeof(kAttribute) - 1;
      end = detail::AttributeValueEnd(text, begin);
      found = true;
    } else if (detail::IsNameCharacter(text[at]) && (at == 0 || !detail::IsNameCharacter(text[at - 1]))) {
      // Only where a name starts, so that each name is read once.
      found = detail::SecretPairValue(text, at, &begin, &end);
    }
    if (!found || begin == end || detail::AlreadyMasked(text.data() + begin, end - begin)) {
      ++at;
      continue;
    }
    out.append(text, copied, begin - copied);
    out += kSecretMask;
    copied = end;
    at = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace logtext
