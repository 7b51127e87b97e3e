/*
 * Keeps a queue per conn_fd that one thread at a time drains, releasing mutex_ around the
 * callback.
 */
#include "manager/shared/state_report_queue.h"

#include <utility>

void StateReportQueue::Queue(StateReport report) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t conn_fd = report.conn_fd;
  windows_[conn_fd].pending.push_back(std::move(report));
}

void StateReportQueue::Deliver(int32_t conn_fd, const DeliverFn& deliver) {
  std::unique_lock<std::mutex> lock(mutex_);
  // This reference survives the unlocks below: std::map insertions move no entries, and none is
  // erased here.
  Window& window = windows_[conn_fd];
  if (window.delivering) return;
  window.delivering = true;
  while (!window.pending.empty()) {
    const StateReport report = std::move(window.pending.front());
    window.pending.pop_front();
    lock.unlock();
    deliver(report);
    lock.lock();
  }
  window.delivering = false;
}
