// SHA-256 and base64 against coreutils (sha256sum, base64) and openssl on the lengths around
// the 64-byte block and the 55/56-byte padding boundary, and 1 MiB.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/sha256.h"
#include "temp_dir.h"
#include "tool_runner.h"

using namespace cryptotest;

namespace {

// SHA-256 padding needs at least 9 bytes, one marker and eight for the length: 55 + 9 = 64 still
// fits one block, 56 needs a second, and 119 and 120 repeat this one block later. The lengths 0 to
// 5 also cover the base64 remainders modulo 3.
const size_t kEdgeLengths[] = {0, 1, 2, 3, 4, 5, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1 << 20};

// Sha256 takes begin and end pointers for both input and output; the 32-byte output range asks for
// the whole digest.
std::string Sha256Hex(const ByteVector& data) {
  uint8_t digest[32];
  Sha256(data.data(), data.data() + data.size(), digest, digest + sizeof(digest));
  return Hex(digest, sizeof(digest));
}

TEST(Sha256Test, AgreesWithSha256sumOnEdgeLengths) {
  testsupport::TempDir dir;
  for (size_t length : kEdgeLengths) {
    const ByteVector data = RandomBytes(length, static_cast<uint32_t>(length) + 7);
    const std::string path = WriteInputFile(dir.path(), "in.bin", data);
    // sha256sum prints the 64 hex digits followed by the file name, so only the digits are kept.
    // If the tool printed nothing, substr gives an empty text and the comparison fails.
    const std::string expected = RunTool("sha256sum '" + path + "'").substr(0, 64);
    EXPECT_EQ(Sha256Hex(data), expected) << "length " << length;
  }
}

TEST(Sha256Test, WritesOnlyAsManyBytesAsTheOutputRangeHolds) {
  const ByteVector data = {'a', 'b', 'c'};
  // Larger than a full digest, so a write of all 32 bytes would stay inside the array and show up
  // as changed bytes from out[5] on.
  uint8_t out[40];
  std::fill(std::begin(out), std::end(out), 0xee);
  Sha256(data.data(), data.data() + data.size(), out, out + 5);
  EXPECT_EQ(Hex(out, 5), "ba7816bf8f");  // FIPS 180-2 example "abc"
  for (size_t i = 5; i < sizeof(out); ++i) EXPECT_EQ(out[i], 0xee) << i;
}

TEST(Sha256Base64Test, AgreesWithOpensslDigestInBase64) {
  testsupport::TempDir dir;
  const std::string texts[] = {"",
                               "a",
                               "secret-password",
                               std::string(55, 'p'),
                               std::string(56, 'p'),
                               std::string(64, 'q'),
                               std::string(65, 'q')};
  for (const std::string& text : texts) {
    const std::string path = WriteInputFile(dir.path(), "text.txt", ByteVector(text.begin(), text.end()));
    // -w0 turns off line wrapping and the final newline, so the output can be compared as it is.
    std::string expected = RunTool("openssl dgst -sha256 -binary '" + path + "' | base64 -w0");
    const std::string actual = Sha256Base64(text.c_str());
    EXPECT_EQ(actual, expected) << "text of " << text.size();
    // 32 bytes are ten groups of three plus two more: 11 * 4 = 44 characters, with exactly one "="
    // at the end.
    ASSERT_EQ(actual.size(), 44u);
    EXPECT_EQ(actual.back(), '=');
    EXPECT_NE(actual[42], '=');
  }
  EXPECT_EQ(Sha256Base64(nullptr), Sha256Base64(""));
}

TEST(Base64Test, EncodeAgreesWithCoreutilsAndDecodesBack) {
  testsupport::TempDir dir;
  for (size_t length : kEdgeLengths) {
    const ByteVector data = RandomBytes(length, static_cast<uint32_t>(length) * 3 + 1);
    const std::string path = WriteInputFile(dir.path(), "in.bin", data);
    const std::string expected = RunTool("base64 -w0 '" + path + "'");

    // The old content must be replaced, not appended to; at length 0 the result has to become
    // empty.
    std::string encoded = "stale";
    EXPECT_TRUE(Base64Encode(std::string(data.begin(), data.end()), encoded));
    EXPECT_EQ(encoded, expected) << "length " << length;

    std::string decoded = "stale";
    EXPECT_TRUE(Base64Decode(encoded, decoded)) << "length " << length;
    EXPECT_EQ(decoded, std::string(data.begin(), data.end())) << "length " << length;

    // Without its padding the text decodes to the same bytes.
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    std::string decoded_unpadded;
    EXPECT_TRUE(Base64Decode(unpadded, decoded_unpadded)) << "length " << length;
    EXPECT_EQ(decoded_unpadded, decoded) << "length " << length;
  }
}

// Decodes text that Base64Encode never touched, so an error shared by both directions cannot
// cancel out. 100 bytes end in "==", 4097 in a single "=", and 3 need no padding.
TEST(Base64Test, DecodeAgreesWithCoreutilsOnItsOwnOutput) {
  testsupport::TempDir dir;
  for (size_t length : {1, 2, 3, 100, 4097}) {
    const ByteVector data = RandomBytes(length, 99);
    const std::string path = WriteInputFile(dir.path(), "in.bin", data);
    const std::string text = RunTool("base64 -w0 '" + path + "'");
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, decoded));
    EXPECT_EQ(Hex(ByteVector(decoded.begin(), decoded.end())), Hex(data));
  }
}

// output is a std::string because some expected results hold zero bytes, which a C string would
// cut off.
struct DecodeCase {
  const char* input;
  bool ok;
  std::string output;
};

// A false result does not imply an empty output: when "=" stands in the middle, the bytes decoded
// before it stay and zeros fill the rest. "QQ==QUJD" gives "A" and five zeros, 8 * 3 / 4 = 6
// bytes.
TEST(Base64Test, DecodeOfMalformedTextNeverCrashes) {
  const DecodeCase cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QUI", true, "AB"},
      {"QUI=", true, "AB"},
      {"Q", true, ""},   // a lone character gives no byte
      {"=", false, ""},  // only "="
      {"====", false, ""},
      {"========", false, ""},
      {"QUJD===", false, ""},  // more "=" than padding can be
      {"Q===", false, ""},
      {"QQ==QUJD", false, std::string("A\0\0\0\0\0", 6)},  // "=" in the middle ends decoding early
      {"QUJD=QUJD", false, std::string("ABC\0\0\0", 6)},
  };
  for (const DecodeCase& c : cases) {
    std::string output = "stale";
    EXPECT_EQ(Base64Decode(c.input, output), c.ok) << c.input;
    EXPECT_EQ(output, c.output) << c.input;
  }
}

TEST(Base64Test, EncodeOfEmptyIsEmptyAndTrue) {
  std::string output = "stale";
  EXPECT_TRUE(Base64Encode("", output));
  EXPECT_EQ(output, "");
}

}  // namespace
