/*
 * Runs queued functions and a periodic tick on one thread, in order and with the lock released.
 * Post and Stop reach that thread through the shared State, whose mutex guards the queue, the tick
 * and the stop flag. Start must fill in the tick before the thread exists, since Run reads the
 * interval before locking.
 */
#include "webrtc/callback_thread.h"

#include <chrono>

namespace nodrix {

CallbackThread::~CallbackThread() { Stop(); }

void CallbackThread::Start(int tick_ms, std::function<void()> tick) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->tick_ms = tick_ms;
    state_->tick = std::move(tick);
  }
  thread_ = std::thread(Run, state_);
  id_ = thread_.get_id();
}

void CallbackThread::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stop) return;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
}

void CallbackThread::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    // Swapped out so that the functions are destroyed after unlocking; a captured object whose
    // destructor calls Post would otherwise deadlock.
    dropped.swap(state_->queue);
    state_->tick = nullptr;
  }
  state_->cv.notify_all();
  dropped.clear();
  // A repeated Stop, such as the destructor's, ends here.
  if (!thread_.joinable()) return;
  if (IsCurrent()) {
    thread_.detach();  // stopped from one of its own functions: it ends when that one returns
  } else {
    thread_.join();
  }
}

void CallbackThread::Run(std::shared_ptr<State> s) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + std::chrono::milliseconds(s->tick_ms);
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stop) {
    if (s->queue.empty()) s->cv.wait_until(lock, next_tick, [&] { return s->stop || !s->queue.empty(); });
    if (s->stop) break;
    std::function<void()> fn;
    if (!s->queue.empty()) {
      fn = std::move(s->queue.front());
      s->queue.pop_front();
    } else if (Clock::now() >= next_tick) {
      next_tick = Clock::now() + std::chrono::milliseconds(s->tick_ms);
      fn = s->tick;
    }
    if (!fn) continue;
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // An owner's callback that throws must not end the thread.
    }
    fn = nullptr;  // what it held goes now, outside the lock
    lock.lock();
    // Queued functions go first, so a queue that never empties would starve the tick without this
    // second check.
    if (!s->stop && s->tick && Clock::now() >= next_tick) {
      next_tick = Clock::now() + std::chrono::milliseconds(s->tick_ms);
      // A copy, because Stop may clear the shared one during the call.
      std::function<void()> tick = s->tick;
      lock.unlock();
      try {
        tick();
      } catch (...) {
      }
      tick = nullptr;
      lock.lock();
    }
  }
}

}  // namespace nodrix
