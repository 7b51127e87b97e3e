// The readers of gateway versions, tags and addresses: the forms each accepts and refuses, the
// numbers it returns, and the length past which nothing is read.
#include "common/version_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Selects which of the three readers a row of the table goes through.
enum class Form { kGatewayTag, kGatewayRelease, kSdkVersion };

struct VersionCase {
  Form form;
  std::string text;
  VersionRead read;
  VersionNumbers numbers;  // when read is kRead
};

// Gives the three readers one signature so that a single table can drive them all. The return
// after the switch is reached only by a value outside the enumeration.
VersionRead Read(Form form, const std::string& text, VersionNumbers* numbers) {
  switch (form) {
    case Form::kGatewayTag:
      return ReadGatewayTag(text, numbers);
    case Form::kGatewayRelease:
      return ReadGatewayRelease(text, numbers);
    case Form::kSdkVersion:
      return ReadSdkVersion(text, numbers);
  }
  return VersionRead::kNoMatch;
}

// text padded after head with zeros to `length` bytes.
std::string Padded(const std::string& head, const std::string& rest, size_t length) {
  // The zeros land directly in front of the first number, so the text grows while its value stays
  // the same. The length must be at least that of head and rest together, because the size_t
  // subtraction would wrap: "tag_gateway" and "2.4.1_r7" need 19.
  return head + std::string(length - head.size() - rest.size(), '0') + rest;
}

// Turns the outcome into words, so that a failed comparison prints "no match" and not a bare
// enumerator value.
const char* Name(VersionRead read) {
  switch (read) {
    case VersionRead::kNoMatch:
      return "no match";
    case VersionRead::kNumberTooLarge:
      return "number too large";
    case VersionRead::kRead:
      return "read";
  }
  return "?";
}

TEST(VersionForms, AcceptedAndRefusedVersions) {
  using F = Form;
  constexpr VersionRead kNo = VersionRead::kNoMatch;
  constexpr VersionRead kLarge = VersionRead::kNumberTooLarge;
  constexpr VersionRead kRead = VersionRead::kRead;
  // Fills the numbers column of rows that are not read; the loop below does not look at it for
  // them.
  const VersionNumbers none;
  const size_t kMax = kMaxVersionTextLength;
  // The form is decided before the size: a text of the right form with a number above 2147483647
  // is too large, any other text is no match. The length limit is inclusive, so kMax bytes are
  // read and kMax + 1 are not. In the kSdkVersion rows "_r155" must give up its last 5 as the
  // extra character and reads 15, "_r155 " reads 155, and "_r1" fails because no digit would
  // remain. Likewise 21474836470 loses its 0 and just fits. The row with a zero byte passes its
  // length, 12, as the literal would otherwise end there.
  const std::vector<VersionCase> cases = {
      // The gateway's tag: the whole text, digits of any count, leading zeros read away.
      {F::kGatewayTag, "tag_gateway2.4.1_r7", kRead, {2, 4, 1, 7}},
      {F::kGatewayTag, "tag_gateway002.04.01_r0007", kRead, {2, 4, 1, 7}},
      {F::kGatewayTag, "tag_gateway0.0.0_r0", kRead, {0, 0, 0, 0}},
      {F::kGatewayTag, "tag_gateway2147483647.1.2_r2147483647", kRead, {2147483647, 1, 2, 2147483647}},
      {F::kGatewayTag, "tag_gateway2147483648.1.2_r3", kLarge, none},
      {F::kGatewayTag, "tag_gateway2.3.0_r99999999999", kLarge, none},
      {F::kGatewayTag, "tag_gateway2.4.1_r" + std::string(40, '9'), kLarge, none},
      {F::kGatewayTag, Padded("tag_gateway", "2.4.1_r7", kMax), kRead, {2, 4, 1, 7}},
      {F::kGatewayTag, Padded("tag_gateway", "2.4.1_r7", kMax + 1), kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1_r", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4_r7", kNo, none},
      {F::kGatewayTag, "tag_gateway.4.1_r7", kNo, none},
      {F::kGatewayTag, "tag_gateway2..1_r7", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1_r7 ", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1_r7\n", kNo, none},
      {F::kGatewayTag, "tag_gateway2.3.0_r170 ", kNo, none},
      {F::kGatewayTag, "build tag_gateway2.4.1_r37 x", kNo, none},
      {F::kGatewayTag, "xtag_gateway2.4.1_r7", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1-r7", kNo, none},
      {F::kGatewayTag, "tag_gateway+2.4.1_r7", kNo, none},
      {F::kGatewayTag, "TAG_GATEWAY2.4.1_r7", kNo, none},
      {F::kGatewayTag, "tag_gateway2.4.1_r7x", kNo, none},
      {F::kGatewayTag, "tag_gateway\xd9\xa2.4.1_r7", kNo, none},  // an Arabic-Indic digit
      {F::kGatewayTag, "prod/v2.3.0-r171", kNo, none},
      {F::kGatewayTag, "", kNo, none},
      // The gateway's release.
      {F::kGatewayRelease, "prod/v2.3.0-r171", kRead, {2, 3, 0, 171}},
      {F::kGatewayRelease, "prod/v02.3.0-r0171", kRead, {2, 3, 0, 171}},
      {F::kGatewayRelease, "prod/v2.3.0-r4294967296", kLarge, none},
      {F::kGatewayRelease, Padded("prod/v", "2.3.0-r171", kMax), kRead, {2, 3, 0, 171}},
      {F::kGatewayRelease, Padded("prod/v", "2.3.0-r171", kMax + 1), kNo, none},
      {F::kGatewayRelease, "prod/v2.3.0-r170x", kNo, none},
      {F::kGatewayRelease, "xprod/v2.3.0-r170", kNo, none},
      {F::kGatewayRelease, "prod/v2.3.0_r170", kNo, none},
      {F::kGatewayRelease, "prod/2.3.0-r170", kNo, none},
      {F::kGatewayRelease, "prod/v2.3-r170", kNo, none},
      {F::kGatewayRelease, "tag_gateway2.4.1_r7", kNo, none},
      // The gateway list's version: one more character of any kind but a line end after the
      // r-number, which gives its last digit up to it when nothing else follows.
      {F::kSdkVersion, "v2.4.0_r155", kRead, {2, 4, 0, 15}},
      {F::kSdkVersion, "v2.4.0_r155 ", kRead, {2, 4, 0, 155}},
      {F::kSdkVersion, "v2.2.7_r10x", kRead, {2, 2, 7, 10}},
      {F::kSdkVersion, "v2.3.0_r100", kRead, {2, 3, 0, 10}},
      {F::kSdkVersion, "v2.4.0_r1s", kRead, {2, 4, 0, 1}},
      {F::kSdkVersion, "v2.4.0_r155\t", kRead, {2, 4, 0, 155}},
      {F::kSdkVersion, std::string("v2.4.0_r155\0", 12), kRead, {2, 4, 0, 155}},
      {F::kSdkVersion, "v2.4.0_r155\xff", kRead, {2, 4, 0, 155}},
      {F::kSdkVersion, "v0002.4.0_r155", kRead, {2, 4, 0, 15}},
      {F::kSdkVersion, "v2.4.0_r2147483647x", kRead, {2, 4, 0, 2147483647}},
      {F::kSdkVersion, "v2.4.0_r21474836470", kRead, {2, 4, 0, 2147483647}},
      {F::kSdkVersion, "v2.4.0_r21474836480", kLarge, none},
      {F::kSdkVersion, "v2.99999999999.0_r155", kLarge, none},
      {F::kSdkVersion, Padded("v", "2.4.0_r155", kMax), kRead, {2, 4, 0, 15}},
      {F::kSdkVersion, Padded("v", "2.4.0_r155", kMax + 1), kNo, none},
      {F::kSdkVersion, "v2.4.0_r1", kNo, none},
      {F::kSdkVersion, "v2.4.0_r", kNo, none},
      {F::kSdkVersion, "v2.4.0_rx", kNo, none},
      {F::kSdkVersion, "v2.4.0_r155\n", kNo, none},
      {F::kSdkVersion, "v2.4.0_r155\r", kNo, none},
      {F::kSdkVersion, "v2.4.0_r155xy", kNo, none},
      {F::kSdkVersion, "v2.4.0_r155\xc3\xa9", kNo, none},  // "é" is two bytes
      {F::kSdkVersion, "v2.4_r155", kNo, none},
      {F::kSdkVersion, "x v2.4.0_r155", kNo, none},
      {F::kSdkVersion, "V2.4.0_r155", kNo, none},
      {F::kSdkVersion, "2.4.0", kNo, none},
      {F::kSdkVersion, "v", kNo, none},
      {F::kSdkVersion, "", kNo, none},
  };
  for (const VersionCase& c : cases) {
    // The padded rows are long, so the trace shows only their first 60 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    // No reader returns -1 from these texts, so it marks fields that were not written. A refused
    // text must leave all four untouched, even when the first numbers were good:
    // "tag_gateway2.3.0_r99999999999" fails only at its last one.
    VersionNumbers numbers{-1, -1, -1, -1};
    const VersionRead read = Read(c.form, c.text, &numbers);
    EXPECT_STREQ(Name(read), Name(c.read));
    // Rows that are not read expect the -1 marks to be still in place.
    const VersionNumbers expected = c.read == kRead ? c.numbers : VersionNumbers{-1, -1, -1, -1};
    EXPECT_EQ(numbers.major, expected.major);
    EXPECT_EQ(numbers.minor, expected.minor);
    EXPECT_EQ(numbers.patch, expected.patch);
    EXPECT_EQ(numbers.build, expected.build);
  }
}

// Each of the four parts has one to three digits and is at most 255. Leading zeros are allowed
// within those three digits, so "010" passes and "0001" does not. The whole text has to match,
// which refuses a trailing blank or line end. The last row is 1048576 digits long, so that a
// matcher whose stack use or time grows badly with the length would show here.
TEST(VersionForms, Ipv4Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.20", true},    {"0.0.0.0", true},     {"255.255.255.255", true},
      {"010.1.2.3", true},       {"10.1.2.300", false}, {"256.0.0.1", false},
      {"192.168.1.2000", false}, {"0001.2.3.4", false}, {"10.1.2", false},
      {"10.1.2.3.", false},      {".10.1.2.3", false},  {"10..2.3", false},
      {"10.1.2.3 ", false},      {" 10.1.2.3", false},  {"10.1.2.3\n", false},
      {"10.1.2.-3", false},      {"10.1.2.a", false},   {"rtc.example.com", false},
      {"\xd9\xa1.2.3.4", false}, {"", false},           {std::string(1 << 20, '1'), false},
  };
  // The message is cut to 40 characters because of the row with a million digits.
  for (const auto& [text, address] : cases) EXPECT_EQ(IsIpv4AddressText(text), address) << text.substr(0, 40);
}

// The match is one digit, a dot and all digits that follow, so "v12.34.5" gives "2.34" and not
// "12.34". A digit and dot without a digit behind them are passed over: "x1.y2.3" goes on to
// "2.3". The result is text, so "9.0123" keeps its zero. In the last two rows "1.2" ends exactly
// at kMaxVersionTextLength and is found, then one byte beyond it and is not.
TEST(VersionForms, FirstDottedNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v2.4.0_r155", "2.4"},
      {"v12.34.5", "2.34"},
      {"x1.y2.3", "2.3"},
      {"1.2", "1.2"},
      {"a9.0123b", "9.0123"},
      {"1.", ""},
      {".5", ""},
      {"abc", ""},
      {"", ""},
      {"1.x2", ""},
      {std::string(kMaxVersionTextLength - 3, 'x') + "1.2", "1.2"},
      {std::string(kMaxVersionTextLength - 2, 'x') + "1.2", ""},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(FirstDottedNumber(text), found) << text.substr(0, 40);
}

}  // namespace
