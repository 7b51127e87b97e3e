#pragma once
// The application's state callbacks of the windows, each window's in the order its states changed.
//
// A change is queued by whoever makes it while the change is still theirs alone (under the lock of
// the change), so the queue has the changes' order; afterwards, outside that lock, the same thread
// delivers. When another thread is delivering that window's states at that moment, Deliver returns
// at once and that thread delivers the new state too, right after the callback under way: the
// application never hears an older state after a newer one, and no thread waits for another's
// callback, so a callback may call into the library (KELO_disconnect from a state callback).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct StateReport {
  std::string gwid;
  int32_t stream_id = 0;
  int32_t conn_fd = 0;
  int32_t state = 0;
};

class StateReportQueue {
 public:
  using DeliverFn = std::function<void(const StateReport&)>;

  // Queues a report after the earlier ones of its window.
  void Queue(StateReport report);
  // Hands the window's queued reports to deliver, in order, unless another thread is doing so now.
  void Deliver(int32_t conn_fd, const DeliverFn& deliver);

 private:
  struct Window {
    std::deque<StateReport> pending;
    bool delivering = false;
  };
  std::mutex mutex_;
  std::map<int32_t, Window> windows_;  // guarded by mutex_
};
