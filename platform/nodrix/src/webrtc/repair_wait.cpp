#include "webrtc/repair_wait.h"

#include <algorithm>

namespace nodrix {

RepairWait RepairWaitPolicy::Base() {
  RepairWait w;
  w.latency_ms = kBaseLatencyMs;
  w.key_request_gap_ms = kBaseKeyRequestGapMs;
  return w;
}

RepairWait RepairWaitPolicy::Update(int64_t now_ms, uint64_t pushed, uint64_t requests, uint64_t rtx_rtt_ms) {
  // Counters that went back (a new jitter buffer in the same place) start the span again.
  if (!samples_.empty() && (pushed < samples_.back().pushed || requests < samples_.back().requests))
    samples_.clear();
  samples_.push_back({now_ms, pushed, requests});
  while (samples_.size() > 2 && now_ms - samples_[1].ms >= kSpanMs) samples_.pop_front();
  const Sample& first = samples_.front();
  const uint64_t packets = pushed - first.pushed;
  const uint64_t asked = requests - first.requests;
  if (packets >= kMinPackets) {
    const double share = static_cast<double>(asked) / static_cast<double>(packets + asked);
    if (!repairing_ && share >= kOnShare) repairing_ = true;
    if (repairing_ && share < kOffShare) repairing_ = false;
  }
  if (!repairing_) return Base();
  const int64_t rtt = rtx_rtt_ms > 0 ? std::min<int64_t>(static_cast<int64_t>(rtx_rtt_ms), kMaxRepairMs)
                                     : kUnmeasuredRepairMs;
  // In steps of kStepMs, so that the jitter buffer's wait (whose every change has the pipeline's
  // latency worked out again) follows a moving average only when it moves.
  const int64_t t = (rtt + kStepMs - 1) / kStepMs * kStepMs + kRepairMarginMs;
  RepairWait w;
  // kMinRequests requests, t apart, or as many as fit in kMinRequestSpanMs on a short path (a packet
  // lost for good costs a key frame, which costs more than a wait); the last one's answer is waited
  // for. The requests stop with the period just short of the next retry.
  const int64_t asks = std::max<int64_t>(kMinRequests, (kMinRequestSpanMs + t - 1) / t);
  w.retry_timeout_ms = static_cast<int>(t);
  w.retry_period_ms = static_cast<int>(asks * t - 1);
  w.latency_ms = static_cast<unsigned>(std::max<int64_t>(kBaseLatencyMs, asks * t + kRepairMarginMs));
  // The pictures' delay covers two requests; a repair by a later one shows as a shorter gap.
  w.picture_delay_ms = 2 * t;
  // A key frame asked for is decoded a round trip and the pictures' delay later at the earliest:
  // asking again before then brings a second one, which the loss costs again.
  w.key_request_gap_ms = std::max<int64_t>(kBaseKeyRequestGapMs, t + w.picture_delay_ms + kRepairMarginMs);
  return w;
}

}  // namespace nodrix
