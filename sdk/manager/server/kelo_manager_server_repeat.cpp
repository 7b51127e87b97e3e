// Server-mode manager: the two repeating tasks of an initialised manager on "control_task": the
// stream announcement to every gateway every 10 s and the latency probes every 500 ms.
#include "manager/server/kelo_manager_server.h"

namespace {

constexpr int64_t kAnnouncePeriodMs = 10000;
constexpr int64_t kProbePeriodMs = 500;
constexpr int32_t kAnnounceRepeated = 10;

}  // namespace

void KeloManagerServer::StartRepeatTasks() {
  if (pub_stream_task_ == -1) {
    pub_stream_task_ = control_thread_.AddRepeatTask(kAnnouncePeriodMs, [this] {
      // SendPubStream sends nothing for a gateway without asked-for streams.
      for (const std::string& gwid : registry_.GetGatewayIds()) SendPubStream(gwid, kAnnounceRepeated);
    });
  }
  if (latency_task_ == -1) {
    latency_task_ = control_thread_.AddRepeatTask(kProbePeriodMs, [this] { SendLatencyDetect(); });
  }
}

void KeloManagerServer::StopRepeatTasks() {
  if (pub_stream_task_ != -1) control_thread_.RemoveRepeatTask(pub_stream_task_);
  if (latency_task_ != -1) control_thread_.RemoveRepeatTask(latency_task_);
}
