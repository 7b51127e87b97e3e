#pragma once
// Text from outside the process as a log line may quote it: secrets masked and the length bounded.
//   - MaskSecrets (secret_mask.h) finds secrets by a scan of the text, so it masks them whether or
//     not the text is valid JSON or a whole description.
//   - Outside masks, then cuts the text to a fixed length and appends "… (N bytes)", N the length
//     of the text that came.
// A site that quotes a reply, a description or a message applies it with kOutsideTextLimit; the log
// sinks bound every whole line as log_line.h says.
#include <algorithm>
#include <cstddef>
#include <string>

#include "secret_mask.h"

namespace logtext {

constexpr size_t kOutsideTextLimit = 2048;

namespace detail {

// The longest prefix of text of at most limit bytes that ends at a UTF-8 character's end.
inline size_t PrefixLength(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return cut;
}

// The tail a cut text ends with: "… (total bytes)".
inline std::string CutTail(size_t total) { return "\xe2\x80\xa6 (" + std::to_string(total) + " bytes)"; }

// text cut to at most limit bytes, then "… (total bytes)".
inline std::string CutWithLength(std::string text, size_t limit, size_t total) {
  text.resize(PrefixLength(text, limit));
  text += CutTail(total);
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
