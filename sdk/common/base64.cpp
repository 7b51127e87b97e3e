/*
 * Converts between raw bytes and base64 text held in std::string. Each direction computes the
 * output size first, fills a string of that size, and returns whether the count of bytes written
 * matches it. When decoding, a mismatch is how a misplaced "=" comes to light.
 */
#include "common/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32_t SixBits(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

bool Base64Encode(const std::string& input, std::string& output) {
  const size_t n = input.size();
  output.assign(4 * ((n + 2) / 3), '\0');
  size_t written = 0;
  size_t i = 0;
  // The cast through uint8_t stops a negative char from sign-extending over the neighbouring bytes
  // of the group.
  auto byte = [&input](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(input[k])); };
  for (; i + 3 <= n; i += 3) {
    const uint32_t group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    output[written++] = kAlphabet[(group >> 18) & 0x3f];
    output[written++] = kAlphabet[(group >> 12) & 0x3f];
    output[written++] = kAlphabet[(group >> 6) & 0x3f];
    output[written++] = kAlphabet[group & 0x3f];
  }
  if (i < n) {
    const bool two = (n - i) == 2;
    // Missing bytes count as zero bits: "A" (0x41) gives group 0x410000, indices 16 and 16, hence
    // "QQ==".
    const uint32_t group = (byte(i) << 16) | (two ? byte(i + 1) << 8 : 0);
    output[written++] = kAlphabet[(group >> 18) & 0x3f];
    output[written++] = kAlphabet[(group >> 12) & 0x3f];
    output[written++] = two ? kAlphabet[(group >> 6) & 0x3f] : '=';
    output[written++] = '=';
  }
  return written == output.size();
}

bool Base64Decode(const std::string& input, std::string& output) {
  const size_t n = input.size();
  size_t padding = 0;
  while (padding < n && input[n - 1 - padding] == '=') ++padding;
  // Whole bytes in n characters, less one per "=": "QUI=" gives 24 / 8 - 1 = 2, and unpadded "QUI"
  // gives 18 / 8 = 2 as well.
  const long long size = static_cast<long long>((n * 6) / 8) - static_cast<long long>(padding);
  if ((n > 0 && padding == n) || padding > 2 || size < 0) {
    output.clear();
    return false;
  }
  output.assign(static_cast<size_t>(size), '\0');

  // Bytes are counted even where they would not fit, but only stored where they do.
  size_t produced = 0;
  auto put = [&output, &produced](uint32_t value) {
    if (produced < output.size()) output[produced] = static_cast<char>(value & 0xff);
    ++produced;
  };
  uint32_t values[4];
  size_t k = 0;
  for (size_t i = 0; i < n && input[i] != '='; ++i) {
    values[k++] = SixBits(input[i]);
    if (k == 4) {
      put((values[0] << 2) | (values[1] >> 4));
      put((values[1] << 4) | (values[2] >> 2));
      put((values[2] << 6) | values[3]);
      k = 0;
    }
  }
  // Two leftover characters carry one byte and three carry two. A single one holds only six bits
  // and is dropped, so "Q" gives empty output and true.
  if (k >= 2) {
    for (size_t j = k; j < 4; ++j) values[j] = 0;
    put((values[0] << 2) | (values[1] >> 4));
    if (k == 3) put((values[1] << 4) | (values[2] >> 2));
  }
  return produced == output.size();
}
