/*
 * Take reuses the buffer given back last; bytes_ sums capacities, not contents, and both methods
 * keep it in step.
 */
#include "receive_buffer_pool.h"

namespace nodrix {

std::string ReceiveBufferPool::Take(size_t bytes) {
  std::string out;
  if (!buffers_.empty()) {
    out.swap(buffers_.back());
    buffers_.pop_back();
    bytes_ -= out.capacity();
  }
  out.clear();
  out.reserve(bytes);
  return out;
}

void ReceiveBufferPool::Give(std::string buffer) {
  const size_t capacity = buffer.capacity();
  // Returning here frees the buffer, which was passed by value.
  if (buffers_.size() >= kMaxBuffers || capacity > kMaxBufferBytes || bytes_ + capacity > kMaxBytes) return;
  bytes_ += capacity;
  buffers_.push_back(std::move(buffer));
}

}  // namespace nodrix
