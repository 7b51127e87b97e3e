#pragma once
// A source of random bytes.
#include <cstddef>
#include <cstdint>

namespace strova {

class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  virtual bool Init(const void* seed, size_t length) = 0;
  virtual bool Generate(void* buffer, size_t length) = 0;
};

}  // namespace strova
