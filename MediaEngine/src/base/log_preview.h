#pragma once
// How a message of the application's data may appear in a log line: read as text up to its
// first zero byte and never beyond its first 256 bytes, so that a large or binary message does
// not flood the log.
#include <cstddef>
#include <cstring>
#include <string>

namespace strova {

constexpr size_t kLogPreviewBytes = 256;

inline std::string logPreview(const char* data, size_t length) {
  if (data == nullptr) return {};
  const size_t limit = length < kLogPreviewBytes ? length : kLogPreviewBytes;
  const void* zero = std::memchr(data, 0, limit);
  return std::string(data, zero != nullptr ? static_cast<const char*>(zero) - data : limit);
}

}  // namespace strova
