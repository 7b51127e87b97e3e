/*
 * Fills buffers through OpenSSL's RAND_bytes and reports failure as false.
 */
#include "base/SecureRandomGenerator.h"

#include <climits>

#include <openssl/rand.h>

namespace strova {

bool SecureRandomGenerator::Init(const void*, size_t) { return true; }

bool SecureRandomGenerator::Generate(void* buffer, size_t length) {
  if (length == 0) return true;
  // RAND_bytes takes an int, so a longer request is refused, not truncated.
  if (buffer == nullptr || length > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1;
}

}  // namespace strova
