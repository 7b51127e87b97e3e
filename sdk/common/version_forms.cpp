/*
 * Matches version and IPv4 texts by hand in one pass from left to right, without allocating. The
 * three version readers check the length first, then share ReadFourNumbers, which drives a
 * FormWalk through the fixed pieces and numbers and differs only in the head and the piece before
 * the build number.
 */
#include "common/version_forms.h"

namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Walks a text from its start, taking fixed pieces and decimal numbers in turn.
class FormWalk {
 public:
  explicit FormWalk(std::string_view text) : text_(text) {}

  // Takes `piece` when the text goes on with it.
  bool Take(std::string_view piece) {
    // pos_ never passes the end, so substr cannot throw; a text that is too short gives a shorter
    // piece, which compares unequal.
    if (text_.substr(pos_, piece.size()) != piece) return false;
    pos_ += piece.size();
    return true;
  }
  // Takes every digit from here on (at least one) as a decimal number; one above int32 is noted
  // and not stored.
  bool TakeNumber(int32_t* out) {
    const size_t start = pos_;
    int64_t value = 0;
    for (; pos_ < text_.size() && IsDecimalDigit(text_[pos_]); ++pos_) {
      // Stops growing once above INT32_MAX, so the int64 cannot overflow however many digits
      // follow; the loop still consumes them so that the next piece lines up.
      if (value <= INT32_MAX) value = value * 10 + (text_[pos_] - '0');
    }
    if (pos_ == start) return false;
    if (value > INT32_MAX) {
      // Still counts as taken, so the rest of the form is checked and a mismatch further on wins
      // over kNumberTooLarge.
      too_large_ = true;
    } else {
      *out = static_cast<int32_t>(value);
    }
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  bool too_large() const { return too_large_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool too_large_ = false;
};

// The whole text is head, major, ".", minor, ".", patch, before_build, build.
VersionRead ReadFourNumbers(std::string_view text, std::string_view head, std::string_view before_build,
                            VersionNumbers* numbers) {
  FormWalk walk(text);
  // Filled locally, so the caller's numbers stay untouched unless the whole text matches.
  VersionNumbers read;
  if (!walk.Take(head) || !walk.TakeNumber(&read.major) || !walk.Take(".") || !walk.TakeNumber(&read.minor) ||
      !walk.Take(".") || !walk.TakeNumber(&read.patch) || !walk.Take(before_build) ||
      !walk.TakeNumber(&read.build) || !walk.AtEnd())
    return VersionRead::kNoMatch;
  if (walk.too_large()) return VersionRead::kNumberTooLarge;
  *numbers = read;
  return VersionRead::kRead;
}

}  // namespace

VersionRead ReadGatewayTag(std::string_view text, VersionNumbers* numbers) {
  if (text.size() > kMaxVersionTextLength) return VersionRead::kNoMatch;
  return ReadFourNumbers(text, "tag_gateway", "_r", numbers);
}

VersionRead ReadGatewayRelease(std::string_view text, VersionNumbers* numbers) {
  if (text.size() > kMaxVersionTextLength) return VersionRead::kNoMatch;
  return ReadFourNumbers(text, "prod/v", "-r", numbers);
}

VersionRead ReadSdkVersion(std::string_view text, VersionNumbers* numbers) {
  // The empty test has to come before back(), which needs at least one character.
  if (text.empty() || text.size() > kMaxVersionTextLength) return VersionRead::kNoMatch;
  const char last = text.back();
  if (last == '\n' || last == '\r') return VersionRead::kNoMatch;
  return ReadFourNumbers(text.substr(0, text.size() - 1), "v", "_r", numbers);
}

bool IsIpv4AddressText(std::string_view text) {
  if (text.size() > kMaxIpv4AddressLength) return false;
  size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos == text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    int value = 0;
    // Stops after three digits; a fourth then fails the "." test of the next group, as in
    // "1234.1.1.1".
    for (; pos < text.size() && pos - start < 3 && IsDecimalDigit(text[pos]); ++pos)
      value = value * 10 + (text[pos] - '0');
    if (pos == start || value > 255) return false;
  }
  // Refuses anything after the fourth group, such as the last dot of "1.2.3.4.".
  return pos == text.size();
}

std::string_view FirstDottedNumber(std::string_view text) {
  if (text.size() > kMaxVersionTextLength) return {};
  // Written as i + 2 because size() - 2 would wrap around for texts shorter than two characters.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    // Only one digit before the dot counts, so "12.34" gives "2.34".
    if (!IsDecimalDigit(text[i]) || text[i + 1] != '.' || !IsDecimalDigit(text[i + 2])) continue;
    size_t end = i + 3;
    while (end < text.size() && IsDecimalDigit(text[end])) ++end;
    // The result points into the caller's text and is valid only as long as that text is.
    return text.substr(i, end - i);
  }
  return {};
}
