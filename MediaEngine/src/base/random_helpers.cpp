/*
 * Draws bytes from one shared generator and shapes them into UUID texts, integers, alphabet texts
 * and raw data. A mutex guards the shared pointer only; each user holds its own reference, so
 * resetRandomGenerator cannot free a generator in use. A failed draw shows as false, an empty text
 * or null, except in createRandomInt, which falls back on std::rand.
 */
#include "base/random_helpers.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/SecureRandomGenerator.h"
#include "strova_api.h"

namespace strova {

const char kRandomAlphabet64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

const char kHexDigits[] = "0123456789abcdef";
const char kVariantDigits[] = "89ab";

std::mutex& generatorMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<RandomGenerator>& generatorHolder() {
  static std::shared_ptr<RandomGenerator> holder;
  return holder;
}

// The generator, made on first use. Bytes are generated outside the mutex.
std::shared_ptr<RandomGenerator> generator() {
  std::lock_guard<std::mutex> lock(generatorMutex());
  auto& holder = generatorHolder();
  if (!holder) holder = std::make_shared<SecureRandomGenerator>();
  return holder;
}

void mixInCRandom() {
  int seed = std::rand();
  generator()->Init(&seed, sizeof(seed));
}

}  // namespace

void resetRandomGenerator() {
  auto fresh = std::make_shared<SecureRandomGenerator>();
  std::lock_guard<std::mutex> lock(generatorMutex());
  generatorHolder() = fresh;
}

bool initRandom(int seed) { return generator()->Init(&seed, sizeof(seed)); }

bool initRandom(const void* seed, size_t length) { return generator()->Init(seed, length); }

std::string createRandomUuidString() {
  char* text = RtcCreateRandomUuid();
  if (text == nullptr) return std::string();
  std::string uuid(text);
  // The text comes from calloc, so it is released with free, not delete.
  std::free(text);
  return uuid;
}

uint32_t createRandomInt() {
  mixInCRandom();
  uint32_t value = 0;
  if (!generator()->Generate(&value, sizeof(value))) {
    // The secure source failed: fall back on the C library's generator rather than
    // returning indeterminate bytes.
    value = (static_cast<uint32_t>(std::rand()) << 16) ^ static_cast<uint32_t>(std::rand());
  }
  return value;
}

bool createRandomString(size_t length, const std::string& alphabet, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  // Keeps the modulo below even: with 64 characters each one matches exactly 4 byte values. Ten
  // characters are refused, since 256 % 10 is 6 and the first six would come up more often.
  if (alphabet.empty() || 256 % alphabet.size() != 0) return false;
  std::string bytes(length, '\0');
  if (!generator()->Generate(bytes.data(), length)) return false;
  out->reserve(length);
  for (unsigned char byte : bytes) out->push_back(alphabet[byte % alphabet.size()]);
  return true;
}

std::string createRandomString(size_t length) { return createRandomString(length, kRandomAlphabet64); }

std::string createRandomString(size_t length, const std::string& alphabet) {
  std::string out;
  // The result is dropped, so a failure and a length of 0 both return an empty text.
  createRandomString(length, alphabet, &out);
  return out;
}

bool createRandomData(size_t length, std::string* out) {
  if (out == nullptr) return false;
  // The output keeps this length even when generation fails, so callers must check the result, not
  // the size.
  out->resize(length);
  return generator()->Generate(out->data(), length);
}

}  // namespace strova

extern "C" STROVA_API char* RtcCreateRandomUuid() {
  using strova::kHexDigits;
  try {
    strova::mixInCRandom();
    // One byte for each random digit: 8 + 4 + 3 + 1 + 3 + 12 = 31. The 32nd digit is the fixed
    // version digit 4.
    unsigned char b[31];
    if (!strova::generator()->Generate(b, sizeof(b))) return nullptr;
    // Room for 32 digits, 4 hyphens and the terminating zero. The caller owns the text.
    char* text = static_cast<char*>(std::calloc(37, 1));
    if (text == nullptr) return nullptr;
    auto hex = [](unsigned char byte) { return kHexDigits[byte & 0x0f]; };
    int at = 0;
    for (int i = 0; i < 8; ++i) text[at++] = hex(b[i]);
    text[at++] = '-';
    for (int i = 8; i < 12; ++i) text[at++] = hex(b[i]);
    text[at++] = '-';
    text[at++] = '4';
    for (int i = 12; i < 15; ++i) text[at++] = hex(b[i]);
    text[at++] = '-';
    // The variant digit has four allowed values; a byte of 6 gives index 2, which is 'a'.
    text[at++] = strova::kVariantDigits[b[15] % 4];
    for (int i = 16; i < 19; ++i) text[at++] = hex(b[i]);
    text[at++] = '-';
    for (int i = 19; i < 31; ++i) text[at++] = hex(b[i]);
    return text;  // text[36] is the terminating zero from calloc
  } catch (...) {
    return nullptr;
  }
}
