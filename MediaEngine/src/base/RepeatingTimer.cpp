#include "base/RepeatingTimer.h"

#include <chrono>
#include <exception>

#include "log/engine_log.h"

namespace strova {
namespace {
// The timer whose callback runs on this thread (it holds that timer's wait mutex).
thread_local RepeatingTimer* t_runningTimer = nullptr;
}  // namespace

RepeatingTimer::~RepeatingTimer() { stop(); }

bool RepeatingTimer::start(int periodMs, Callback callback) {
  std::lock_guard<std::mutex> exitLock(m_exitMutex);
  std::lock_guard<std::mutex> waitLock(m_waitMutex);
  if (!m_stopped || m_thread.joinable()) return false;
  m_period = periodMs;
  m_stopped = false;
  m_thread = std::thread([this, callback] { run(callback); });
  return true;
}

bool RepeatingTimer::isStopped() {
  std::lock_guard<std::mutex> lock(m_waitMutex);
  return m_stopped;
}

void RepeatingTimer::run(Callback callback) {
  std::unique_lock<std::mutex> lock(m_waitMutex);
  while (!m_stopped) {
    if (m_period > 0) m_waitCond.wait_for(lock, std::chrono::milliseconds(m_period));
    if (m_stopped) break;
    // The callback runs under the wait mutex, so stop() waits for it to finish.
    try {
      t_runningTimer = this;
      callback();
      t_runningTimer = nullptr;
    } catch (const std::exception& e) {
      t_runningTimer = nullptr;
      LOG_ERROR("timer callback failed: " << e.what());
    } catch (...) {
      t_runningTimer = nullptr;
      LOG_ERROR("timer callback failed: unknown exception");
    }
  }
}

void RepeatingTimer::stop() {
  if (t_runningTimer == this) {
    // Stopped from its own callback, which already holds the wait mutex: the loop ends when
    // the callback returns and the thread finishes on its own.
    m_stopped = true;
    if (m_thread.joinable()) m_thread.detach();
    return;
  }
  // Set before taking the wait mutex: a timer with no period holds that mutex almost all
  // the time, and sees the flag at its next turn.
  m_stopped = true;
  std::lock_guard<std::mutex> exitLock(m_exitMutex);
  std::thread worker;
  {
    std::lock_guard<std::mutex> waitLock(m_waitMutex);
    m_stopped = true;
    worker = std::move(m_thread);
  }
  m_waitCond.notify_all();
  if (worker.joinable()) worker.join();
}

}  // namespace strova
