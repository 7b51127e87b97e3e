/*
 * Runs a function on its own thread against a schedule of fixed points in time.
 */
#include "periodic_worker.h"

#include <chrono>

#include "log.h"

namespace nodrix {

void PeriodicWorker::Start(int64_t period_us, std::function<bool(uint64_t)> tick) {
  Stop();
  auto state = std::make_shared<State>();
  state_ = state;
  // The thread holds its own share of the state and no pointer to the worker, so it can outlive
  // the worker after a detach.
  thread_ = std::thread([state, period_us, tick = std::move(tick)] {
    // The first wait is already over, so tick(0) comes at once.
    auto next = std::chrono::steady_clock::now();
    for (uint64_t n = 0;; ++n) {
      {
        std::unique_lock<std::mutex> lock(state->mu);
        state->cv.wait_until(lock, next, [&] { return state->stop; });
        if (state->stop) return;
      }
      bool more = false;
      try {
        more = tick(n);
      } catch (const std::exception& e) {
        NLOG(kError, nullptr, "device thread stopped: " << e.what());
      } catch (...) {
        NLOG(kError, nullptr, "device thread stopped");
      }
      if (!more) return;
      // Counted from the planned time, not from now, so a slow tick does not shift the later ones;
      // short delays are caught up.
      next += std::chrono::microseconds(period_us);
      auto now = std::chrono::steady_clock::now();
      if (next < now - std::chrono::milliseconds(200)) next = now;  // fell far behind: do not race
    }
  });
}

void PeriodicWorker::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // stopped from its own tick: it ends when that tick returns
  } else {
    thread_.join();
  }
  state_.reset();
}

}  // namespace nodrix
