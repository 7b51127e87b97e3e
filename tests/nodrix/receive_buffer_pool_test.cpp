// The pool of received-frame buffers stays within its bounds over a long session.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>

#include "receive_buffer_pool.h"

namespace {

using nodrix::ReceiveBufferPool;

TEST(ReceiveBufferPool, ABufferGivenBackIsTakenAgainEmptyWithRoomForTheFrame) {
  ReceiveBufferPool pool;
  std::string first = pool.Take(10000);
  EXPECT_GE(first.capacity(), 10000u);
  first.assign(9000, 'x');
  const char* data = first.data();
  pool.Give(std::move(first));
  EXPECT_EQ(pool.count(), 1u);
  std::string again = pool.Take(5000);
  EXPECT_EQ(again.data(), data);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
  // A frame larger than the pooled buffer gets room for all of it.
  pool.Give(std::move(again));
  EXPECT_GE(pool.Take(60000).capacity(), 60000u);
}

// Hours of a video stream in fast motion: small frames, a large key frame every 60th, and bursts
// in which many frames wait for the decoder at once. Every buffer goes back to the pool; the pool
// never holds more than its bounds, and never a key frame's buffer.
TEST(ReceiveBufferPool, StaysWithinItsBoundsWhateverTheFramesAndTheirBursts) {
  ReceiveBufferPool pool;
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> small(2000, 40000), key(150000, 400000), depth(1, 120);
  std::deque<std::string> waiting;
  size_t most_bytes = 0, most_count = 0;
  for (int frame = 0; frame < 200000; ++frame) {
    const size_t size = frame % 60 == 0 ? key(random) : small(random);
    std::string buffer = pool.Take(size);
    ASSERT_GE(buffer.capacity(), size);
    buffer.assign(size, 'f');
    waiting.push_back(std::move(buffer));
    const size_t keep = frame % 997 == 0 ? 0 : (frame % 1500 < 120 ? depth(random) : 2);
    while (waiting.size() > keep) {
      pool.Give(std::move(waiting.front()));
      waiting.pop_front();
      most_bytes = std::max(most_bytes, pool.bytes());
      most_count = std::max(most_count, pool.count());
    }
  }
  EXPECT_LE(most_bytes, ReceiveBufferPool::kMaxBytes);
  EXPECT_LE(most_count, ReceiveBufferPool::kMaxBuffers);
  // Nothing taken from the pool has a key frame's capacity.
  size_t largest = 0, counted = 0;
  while (pool.count() > 0) {
    const std::string buffer = pool.Take(0);
    largest = std::max(largest, buffer.capacity());
    counted += buffer.capacity();
  }
  EXPECT_LE(largest, ReceiveBufferPool::kMaxBufferBytes);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_GT(counted, 0u);
}

}  // namespace
