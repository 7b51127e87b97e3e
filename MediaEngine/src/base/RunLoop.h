#pragma once
// A task queue with its own worker thread. Tasks run one at a time, in the order they were
// appended. post() from the worker runs the task at once; enqueue()/postTask() always append;
// invoke() waits until the task has run. destroy() lets the worker finish the batch it holds
// and the tasks queued until its next swap, then ends it; later tasks are dropped unrun.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace strova {

class RunLoop {
 public:
  using Task = std::function<void()>;

  static RunLoop* create();
  // Stops and frees the loop. Must not be called on the loop's own worker (refused with a log line).
  static void destroy(RunLoop* loop);

  void post(const Task& task);
  void enqueue(Task&& task);
  void postTask(const Task& task);
  // Returns false when the loop ended before the task could run.
  bool invoke(const Task& task);

  bool isWorkerThread() const { return std::this_thread::get_id() == m_workerId; }
  size_t queuedTaskCount();
  // True once destroy() has begun.
  bool stopping() const { return m_stop.load(); }

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  RunLoop() = default;
  ~RunLoop() = default;
  void run();
  static void runGuarded(const Task& task);

  std::deque<Task> m_queue;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::thread::id m_workerId;
};

}  // namespace strova
