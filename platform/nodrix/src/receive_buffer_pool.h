#pragma once
// Buffers for received frames, used again once their frame has been decoded. A pooled buffer keeps
// the capacity of the largest frame it ever held, so the pool is bounded in bytes as well as in
// count, and a buffer larger than a usual frame (a key frame) is freed instead of kept: otherwise
// the buffers grow one after the other to the largest frames of a long session.
#include <cstddef>
#include <string>
#include <vector>

namespace nodrix {

class ReceiveBufferPool {
 public:
  static constexpr size_t kMaxBuffers = 64;
  static constexpr size_t kMaxBufferBytes = 128 * 1024;  // capacity of one pooled buffer at most
  static constexpr size_t kMaxBytes = 512 * 1024;        // capacity of all pooled buffers together

  // An empty buffer with room for `bytes` (a pooled one when there is one).
  std::string Take(size_t bytes);
  // A buffer whose frame is done: kept when the bounds allow, freed otherwise.
  void Give(std::string buffer);

  size_t count() const { return buffers_.size(); }
  size_t bytes() const { return bytes_; }  // capacity of the pooled buffers

 private:
  std::vector<std::string> buffers_;
  size_t bytes_ = 0;
};

}  // namespace nodrix
