#pragma once
// Calls a callback on its own thread every period milliseconds until stopped. stop() returns
// only after a running callback has finished, and no callback runs after it returns.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace strova {

class RepeatingTimer {
 public:
  using Callback = std::function<void()>;

  RepeatingTimer() = default;
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Starts the timer thread; a running timer is left as it is (returns false).
  bool start(int periodMs, Callback callback);
  void stop();
  bool isStopped();

 private:
  void run(Callback callback);

  std::atomic<bool> m_stopped{true};
  int m_period = 0;
  std::mutex m_waitMutex;
  std::condition_variable m_waitCond;
  std::mutex m_exitMutex;
  std::thread m_thread;
};

}  // namespace strova
