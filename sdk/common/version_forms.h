#pragma once
// Readers of the version and address texts that gateways and the service send: the gateway's
// version tag in its two forms, the "v…_r…" version of the gateway list, the dotted IPv4 address of
// a configured host, and the "<digit>.<digits>" part of a version. Each reads its text once from
// left to right and refuses a text longer than its longest sane form before it starts, so that no
// text, however long, costs more than a few hundred steps.
#include <cstddef>
#include <cstdint>
#include <string_view>

// A version text longer than this is no version (the real ones are a few dozen bytes).
constexpr size_t kMaxVersionTextLength = 256;
// "255.255.255.255".
constexpr size_t kMaxIpv4AddressLength = 15;

// The four numbers of a version: major, minor, patch and build (or r-number).
struct VersionNumbers {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t build = 0;
};

// What a version reader made of a text. Numbers are one or more digits 0-9, leading zeros allowed.
enum class VersionRead {
  kNoMatch,         // not the form, or longer than kMaxVersionTextLength
  kNumberTooLarge,  // the form, but a number is above 2147483647; the numbers are left alone
  kRead,            // the form; the numbers are filled in
};

// The whole text is "tag_gateway<major>.<minor>.<patch>_r<build>".
VersionRead ReadGatewayTag(std::string_view text, VersionNumbers* numbers);
// The whole text is "prod/v<major>.<minor>.<patch>-r<build>".
VersionRead ReadGatewayRelease(std::string_view text, VersionNumbers* numbers);
// The whole text is "v<major>.<minor>.<patch>_r<build>" and then exactly one more character, any
// but "\n" and "\r". That character may be the build number's last digit: "v2.4.0_r155" reads
// 2.4.0 build 15, "v2.4.0_r155 " build 155, and "v2.4.0_r1" is no match.
VersionRead ReadSdkVersion(std::string_view text, VersionNumbers* numbers);

// The whole text is four groups of one to three digits joined by ".", each group at most 255
// ("010.1.2.3" is an address, "10.1.2.300" and "10.1.2" are not).
bool IsIpv4AddressText(std::string_view text);

// The first "<digit>.<digits>" in the text, with every digit that follows the dot ("2.4" of
// "v2.4.0_r155"); empty when there is none or the text is longer than kMaxVersionTextLength.
std::string_view FirstDottedNumber(std::string_view text);
