#include "common/task_semaphore.h"

#include <chrono>

void TaskSemaphore::Post() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cv_.notify_one();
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
