// Repair of lost received packets: each jitter buffer's wait for a missing packet and its
// retransmission requests, and the delay of the pictures behind, follow the loss and the repair
// time its own counters show (RepairWaitPolicy). On a clean network none of it changes anything.
#include <cstdlib>

#include "log.h"
#include "webrtc/connection_parts.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

uint64_t JitterStat(const GstStructure* s, const char* field) {
  guint64 v = 0;
  return s && gst_structure_get_uint64(s, field, &v) ? v : 0;
}

}  // namespace

void Connection::WatchJitterBuffer(GstElement* element) {
  auto watch = std::make_shared<JitterBufferWatch>();
  watch->applied = RepairWaitPolicy::Base();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  watch->element = GST_ELEMENT(gst_object_ref(element));
  jitter_buffers_.push_back(std::move(watch));
}

void Connection::AdaptRepairWait() {
  std::vector<std::shared_ptr<JitterBufferWatch>> watches;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // A jitter buffer its bin let go (its source ended) is let go here too.
    for (auto it = jitter_buffers_.begin(); it != jitter_buffers_.end();) {
      if (GST_OBJECT_PARENT((*it)->element)) {
        watches.push_back(*it++);
        continue;
      }
      gst_object_unref((*it)->element);
      it = jitter_buffers_.erase(it);
    }
  }
  RepairWait wait = RepairWaitPolicy::Base();
  int64_t repair_rtt_ms = 0;
  const int64_t now = NowMs();
  for (const auto& w : watches) {
    GstStructure* stats = nullptr;
    g_object_get(w->element, "stats", &stats, nullptr);
    const uint64_t rtt_ms = JitterStat(stats, "rtx-rtt") / 1000000;
    const RepairWait want =
        w->policy.Update(now, JitterStat(stats, "num-pushed"), JitterStat(stats, "rtx-count"), rtt_ms);
    if (stats) gst_structure_free(stats);
    if (want != w->applied) {
      g_object_set(w->element, "latency", want.latency_ms, "rtx-retry-timeout", want.retry_timeout_ms,
                   "rtx-retry-period", want.retry_period_ms, nullptr);
      w->applied = want;
    }
    if (want.picture_delay_ms > wait.picture_delay_ms) {
      wait = want;
      repair_rtt_ms = static_cast<int64_t>(rtt_ms);
    }
  }
  if (wait == receive_wait_) return;
  // Logged as the loss sets in, and as the measured repair time moves the delay by a step or more.
  if (wait.picture_delay_ms > 0 && std::abs(wait.picture_delay_ms - receive_wait_.picture_delay_ms) >= 100) {
    CLOG(kInfo, "lost packets are being repaired (round trip "
                    << repair_rtt_ms << " ms): missing packets waited for " << wait.latency_ms
                    << " ms, pictures delayed " << wait.picture_delay_ms << " ms");
  } else if (wait.picture_delay_ms == 0) {
    CLOG(kInfo, "loss over: missing packets waited for " << wait.latency_ms << " ms, pictures not delayed");
  }
  receive_wait_ = wait;
  media_->SetReceiveWait(wait.picture_delay_ms, wait.key_request_gap_ms);
}

void Connection::ReleaseJitterBuffers() {
  std::vector<std::shared_ptr<JitterBufferWatch>> watches;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watches.swap(jitter_buffers_);
  }
  for (auto& w : watches) {
    if (w->element) gst_object_unref(w->element);
    w->element = nullptr;
  }
}

}  // namespace nodrix
