#pragma once
// A second, simpler timed queue: messages ordered by due time, drained by one thread that the
// owner starts with Run. No synchronous posting, no periodic tasks, no log lines of its own.
//
//   MessageLoop loop;
//   std::thread t([&] { loop.Run(); });
//   loop.Post([] { ... }, 0);
//   loop.Stop(); loop.Clear(); t.join();   // shutdown order, from another thread
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

// One message: three values carried to the handler, and a task shared between copies.
class Message {
 public:
  Message() = default;
  Message(int32_t v1, int32_t v2, int32_t v3, std::shared_ptr<std::function<void()>> fn)
      : value1(v1), value2(v2), value3(v3), task(std::move(fn)) {}
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  virtual ~Message() = default;

  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
  std::shared_ptr<std::function<void()>> task;
};

class MessageLoop {
 public:
  // One queued message. kind 1: hand msg to the handler; any other kind: run msg's task.
  struct QueueMessage {
    uint64_t due = 0;  // ns of the monotonic clock
    Message msg;
    int32_t kind = 0;
  };

  MessageLoop();
  ~MessageLoop();  // drops what is still queued; the loop's thread must have been joined
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop body: runs messages in due order until Stop. A task that throws is logged and
  // the loop goes on.
  void Run();

  // Queues task to run once delay_ms has passed. After Stop the task is dropped and freed on
  // the calling thread.
  void Post(std::function<void()> task, uint32_t delay_ms);

  // Appends one message and restores the heap order; the caller holds the lock.
  void Push(QueueMessage message);

  // Asks Run to end and wakes it.
  void Stop();

  // Drops every pending message without running it.
  void Clear();

  // The handler of kind-1 messages and the hooks; set them before the loop's thread starts.
  void SetHandler(std::function<void(Message)> handler) { handler_ = std::move(handler); }
  void SetStartHook(std::function<void()> hook) { start_hook_ = std::move(hook); }
  void SetStopHook(std::function<void()> hook) { stop_hook_ = std::move(hook); }
  void SetPassHook(std::function<void()> hook) { pass_hook_ = std::move(hook); }

 private:
  struct DueLater {
    bool operator()(const QueueMessage& a, const QueueMessage& b) const { return a.due > b.due; }
  };

  std::function<void(Message)> handler_;
  std::function<void()> start_hook_;
  std::function<void()> stop_hook_;
  std::function<void()> pass_hook_;
  std::vector<QueueMessage> queue_;  // heap ordered by DueLater: earliest due at the front
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable wake_;
};
