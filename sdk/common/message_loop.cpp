#include "common/message_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"

namespace {
constexpr auto kIdleWait = std::chrono::milliseconds(10);
}

MessageLoop::MessageLoop() = default;

MessageLoop::~MessageLoop() { Clear(); }

void MessageLoop::Push(QueueMessage message) {
  queue_.push_back(std::move(message));
  std::push_heap(queue_.begin(), queue_.end(), DueLater());
}

void MessageLoop::Post(std::function<void()> task, uint32_t delay_ms) {
  QueueMessage message;
  message.due = static_cast<uint64_t>(MonotonicNowNs()) + static_cast<uint64_t>(delay_ms) * 1000000ULL;
  message.msg = Message(0, 0, 0, std::make_shared<std::function<void()>>(std::move(task)));
  message.kind = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_.load()) {
      // Dropped: message (and its task) is freed on this thread when it leaves scope.
      return;
    }
    Push(std::move(message));
  }
  wake_.notify_one();
}

void MessageLoop::Stop() {
  stop_.exchange(true);
  {
    // Taking the lock orders the flag with a Run that is about to wait.
    std::lock_guard<std::mutex> guard(lock_);
  }
  wake_.notify_all();
}

void MessageLoop::Clear() {
  std::vector<QueueMessage> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(queue_);
  }
  // Freed outside the lock: a task's captures may post to this loop when destroyed.
}

void MessageLoop::Run() {
  if (start_hook_) start_hook_();
  for (;;) {
    if (stop_.load()) {
      if (stop_hook_) stop_hook_();
      return;
    }
    if (pass_hook_) pass_hook_();

    std::unique_lock<std::mutex> guard(lock_);
    if (queue_.empty()) {
      wake_.wait_for(guard, kIdleWait, [this] { return !queue_.empty() || stop_.load(); });
      continue;
    }
    if (queue_.front().due > static_cast<uint64_t>(MonotonicNowNs())) {
      // Not yet due: next pass at once, without sleeping.
      guard.unlock();
      std::this_thread::yield();
      continue;
    }
    std::pop_heap(queue_.begin(), queue_.end(), DueLater());
    QueueMessage message = std::move(queue_.back());
    queue_.pop_back();
    guard.unlock();

    try {
      if (message.kind == 1) {
        if (handler_) handler_(message.msg);
      } else if (message.msg.task && *message.msg.task) {
        (*message.msg.task)();
      }
    } catch (const std::exception& e) {
      KELO_LOG(kLogError, "MessageLoop task exception: " << e.what());
    } catch (...) {
      KELO_LOG(kLogError, "MessageLoop task unknown exception");
    }
  }
}
