#pragma once
// Random bytes from OpenSSL's cryptographic generator, which needs no seed from us.
#include "base/RandomGenerator.h"

namespace strova {

class SecureRandomGenerator : public RandomGenerator {
 public:
  bool Init(const void* seed, size_t length) override;
  bool Generate(void* buffer, size_t length) override;
};

}  // namespace strova
