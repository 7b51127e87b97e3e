// The event batch: records queue on "control_task" and go to the service through the signal
// client when one asks for it, and with every periodic flush.
#include "base/service_defaults.h"
#include "manager/core/kelo_manager_interface.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

// Ids whose records are sent at once, as a failure is.
bool SendsAtOnce(const EventInfo& event) { return event.Id == 5 || event.Id == 22 || event.Id == 29; }

}  // namespace

void KeloManagerInterface::UpdateEventInfo(EventInfo event) {
  control_thread_.ASync([this, event = std::move(event)]() mutable { QueueEvent(std::move(event)); },
                        KELO_TASK_NAME("KeloManagerInterface::UpdateEventInfo"));
}

void KeloManagerInterface::QueueEvent(EventInfo event) {
  std::lock_guard<std::mutex> lock(event_mutex_);
  const bool send = event.Code != 0 || SendsAtOnce(event);
  pending_events_.push_back(std::move(event));
  if (send || pending_events_.size() > kEventBatchLimit) SendPendingEventsLocked();
}

void KeloManagerInterface::SendPendingEventsLocked() {
  if (auto client = LockSignalClient()) client->UpdateEvent(pending_events_, sdk_mode_name());
  pending_events_.clear();
}
