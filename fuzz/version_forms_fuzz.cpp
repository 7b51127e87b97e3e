// Any bytes through the readers of gateway versions, tags and addresses. A text within the readers'
// length limit gets exactly the answer of the regular expressions these readers replace (run here
// only as the reference, on short texts); a longer one, up to the fuzzer's megabyte, is no match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "common/version_forms.h"

namespace {

// What the reference makes of text: no match, a number above int32, or the four numbers.
VersionRead Reference(const std::regex& pattern, const std::string& text, VersionNumbers* numbers) {
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return VersionRead::kNoMatch;
  int32_t* fields[] = {&numbers->major, &numbers->minor, &numbers->patch, &numbers->build};
  for (size_t i = 0; i < 4; ++i) {
    const std::string digits = match[i + 1].str();
    const size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos && digits.size() - first > 10) return VersionRead::kNumberTooLarge;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (value > INT32_MAX) return VersionRead::kNumberTooLarge;
    *fields[i] = static_cast<int32_t>(value);
  }
  return VersionRead::kRead;
}

bool SameNumbers(const VersionNumbers& a, const VersionNumbers& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.build == b.build;
}

void CheckVersionReader(VersionRead (*reader)(std::string_view, VersionNumbers*), const std::regex& pattern,
                        const std::string& text) {
  VersionNumbers got;
  const VersionRead read = reader(text, &got);
  if (text.size() > kMaxVersionTextLength) {
    if (read != VersionRead::kNoMatch) std::abort();
    return;
  }
  VersionNumbers expected;
  if (Reference(pattern, text, &expected) != read) std::abort();
  if (read == VersionRead::kRead && !SameNumbers(got, expected)) std::abort();
}

bool ReferenceIpv4(const std::string& text) {
  static const std::regex pattern(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return false;
  for (size_t i = 1; i <= 4; ++i)
    if (std::stoi(match[i].str()) > 255) return false;
  return true;
}

std::string ReferenceDottedNumber(const std::string& text) {
  static const std::regex pattern(R"(\d\.\d+)");
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match.str(0) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::regex tag(R"(tag_gateway([0-9]+)\.([0-9]+)\.([0-9]+)_r([0-9]+))");
  static const std::regex release(R"(prod/v([0-9]+)\.([0-9]+)\.([0-9]+)-r([0-9]+))");
  static const std::regex sdk(R"(v([0-9]+)\.([0-9]+)\.([0-9]+)_r([0-9]+).)");
  const std::string text(reinterpret_cast<const char*>(data), size);

  CheckVersionReader(ReadGatewayTag, tag, text);
  CheckVersionReader(ReadGatewayRelease, release, text);
  CheckVersionReader(ReadSdkVersion, sdk, text);

  const bool address = IsIpv4AddressText(text);
  if (text.size() > kMaxIpv4AddressLength ? address : address != ReferenceIpv4(text)) std::abort();

  const std::string_view dotted = FirstDottedNumber(text);
  if (text.size() > kMaxVersionTextLength ? !dotted.empty() : dotted != ReferenceDottedNumber(text))
    std::abort();
  return 0;
}
