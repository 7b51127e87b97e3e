#include "common/task_semaphore.h"

#include <chrono>

void TaskSemaphore::Post() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a count that was 0 may have a waiter asleep; a pending count has woken it already.
    wake = count_++ == 0;
  }
  // Outside the lock, so the woken waiter does not block on it at once.
  if (wake) cv_.notify_one();
}

void TaskSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return count_ != 0; });
  --count_;
}

bool TaskSemaphore::WaitUntil(int64_t due_ns) {
  // The monotonic clock of the task threads is the steady clock.
  const std::chrono::steady_clock::time_point deadline{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(due_ns))};
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [this] { return count_ != 0; })) return false;
  --count_;
  return true;
}
