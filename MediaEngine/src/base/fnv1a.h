#pragma once
// 64-bit FNV-1a over the bytes of a text: the sender id of framed data-channel messages.
#include <cstdint>
#include <string>

namespace strova {

inline uint64_t fnv1a64(const std::string& text) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace strova
