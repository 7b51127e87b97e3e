#pragma once
// Device names and ids travel to the application in its buffers of 256 bytes.
#include <cstddef>
#include <cstring>
#include <string>

namespace strova {

constexpr size_t kDeviceTextSize = 256;

// Copies text into out (kDeviceTextSize bytes), cut to fit with its terminator; a null out is
// skipped.
inline void copyDeviceText(const std::string& text, char* out) {
  if (out == nullptr) return;
  const size_t n = text.size() < kDeviceTextSize - 1 ? text.size() : kDeviceTextSize - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

inline void clearDeviceText(char* out) {
  if (out != nullptr) out[0] = '\0';
}

}  // namespace strova
