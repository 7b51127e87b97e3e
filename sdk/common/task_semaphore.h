#pragma once
// Counting semaphore that wakes a task thread's worker (its one waiter).
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TaskSemaphore {
 public:
  // Counts one post and wakes the waiter when no earlier post is still pending.
  void Post();
  // Waits until a post is pending, then consumes it.
  void Wait();
  // Waits until a post is pending (consumed) or the monotonic clock reaches due_ns, whichever
  // comes first; returns true when a post was consumed. Spurious wake-ups go on waiting.
  bool WaitUntil(int64_t due_ns);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_ = 0;
};
