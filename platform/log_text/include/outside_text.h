#pragma once
// Text from outside the process as a log line may quote it: secrets masked and the length bounded.
//   - MaskSecrets finds secrets by a scan of the text, so it masks them whether or not the text is
//     valid JSON or a whole description: the value of an "ice-pwd:" attribute (up to the end of its
//     line, or of the JSON string it sits in) and the value of every member named like a secret
//     ("lumoData", "password", "credential", "signature", ... in any letter case), also inside JSON
//     that is itself a string of other JSON. A value that a text cuts off is masked to the end. A
//     value already masked by one of the libraries' own masks (at most 4 characters, then "******")
//     is kept, so masking twice changes nothing.
//   - Outside masks, then cuts the text to a fixed length and appends "… (N bytes)", N the length
//     of the text that came.
// The log sinks apply Outside with kLogLineLimit to every line as a last bound; a site that quotes a
// reply, a description or a message applies it with the tighter kOutsideTextLimit.
#include <algorithm>
#include <cstddef>
#include <string>

namespace logtext {

constexpr size_t kOutsideTextLimit = 2048;
constexpr size_t kLogLineLimit = 16384;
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

inline bool IsSecretName(const char* name, size_t size) {
  static const char* const kNames[] = {"lumodata", "password",  "passwd",     "pwd",
                                       "icepwd",   "ice-pwd",   "credential", "credentials",
                                       "secret",   "signature", "sig",        "usersig"};
  for (const char* known : kNames) {
    if (EqualsNoCase(name, size, known)) return true;
  }
  return false;
}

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

// The closing quote of a string whose opening quote had `level` backslashes before it (0 in plain
// JSON, 1 in JSON held in a string, ...): the first quote after from whose backslashes close that
// level; text.size() when there is none.
inline size_t StringEnd(const std::string& text, size_t from, size_t level) {
  for (size_t at = text.find('"', from); at != std::string::npos; at = text.find('"', at + 1)) {
    const size_t slashes = BackslashesBefore(text, at);
    if (slashes >= level && (slashes - level) % (2 * level + 2) == 0) return at - level;
  }
  return text.size();
}

// The end of a value that is not a string (number, literal): the first delimiter or the end.
inline size_t BareValueEnd(const std::string& text, size_t from) {
  const size_t end = text.find_first_of(",}] \t\r\n\\", from);
  return end == std::string::npos ? text.size() : end;
}

// The value of the "ice-pwd:" attribute at colon: up to the end of its line or JSON string.
inline size_t AttributeValueEnd(const std::string& text, size_t from) {
  const size_t end = text.find_first_of("\r\n\\\"", from);
  return end == std::string::npos ? text.size() : end;
}

// If a member named like a secret starts at the quote at `quote`, the span of its value.
inline bool SecretMemberValue(const std::string& text, size_t quote, size_t* begin, size_t* end) {
  constexpr size_t kLongestName = 16;
  const size_t level = BackslashesBefore(text, quote);
  size_t at = quote + 1;
  while (at < text.size() && at - quote <= kLongestName + 1 && text[at] != '"' && text[at] != '\\') ++at;
  if (!IsSecretName(text.data() + quote + 1, at - quote - 1)) return false;
  if (text.compare(at, level, std::string(level, '\\')) != 0 || at + level >= text.size() ||
      text[at + level] != '"')
    return false;
  at += level + 1;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size() || text[at] != ':') return false;
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (text.compare(at, level + 1, std::string(level, '\\') + '"') == 0) {
    *begin = at + level + 1;
    *end = StringEnd(text, *begin, level);
    return true;
  }
  if (at >= text.size() || text[at] == '{' || text[at] == '[' || text[at] == '\\' || text[at] == '"')
    return false;
  *begin = at;
  *end = BareValueEnd(text, at);
  return true;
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
    if (text[at] == '"') {
      found = detail::SecretMemberValue(text, at, &begin, &end);
    } else if ((text[at] == 'i' || text[at] == 'I') &&
               detail::EqualsNoCase(text.data() + at, std::min(text.size() - at, sizeof(kAttribute) - 1),
                                    kAttribute)) {
      begin = at + sizeof(kAttribute) - 1;
      end = detail::AttributeValueEnd(text, begin);
      found = true;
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

namespace detail {

// The longest prefix of text of at most limit bytes that ends at a UTF-8 character's end.
inline size_t PrefixLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return cut;
}

// text cut to at most limit bytes, then "… (total bytes)".
inline std::string CutWithLength(std::string text, size_t limit, size_t total) {
  text.resize(PrefixLength(text, limit));
  text += "\xe2\x80\xa6 (" + std::to_string(total) + " bytes)";
  return text;
}

}  // namespace detail

// Outside text as a log line quotes it: secrets masked, then at most limit bytes of it, followed by
// "… (N bytes)" when it was longer. Only the part that is kept is scanned (a secret the cut runs
// through is masked to the end), so a huge text costs no more than a short one.
inline std::string Outside(const std::string& text, size_t limit = kOutsideTextLimit) {
  if (text.size() <= limit) {
    std::string masked = MaskSecrets(text);
    return masked.size() <= limit ? masked : detail::CutWithLength(std::move(masked), limit, text.size());
  }
  return detail::CutWithLength(MaskSecrets(text.substr(0, detail::PrefixLength(text, limit))), limit,
                               text.size());
}

inline std::string Outside(const char* text, size_t limit = kOutsideTextLimit) {
  return text ? Outside(std::string(text), limit) : std::string();
}

}  // namespace logtext
