#pragma once
// How long a received stream waits for the repair of a lost packet, from what its jitter buffer
// counts. On a clean network a missing packet is waited for kBaseLatencyMs and pictures go on the
// moment they are whole. Once lost packets are asked for again (a share of the packets of the last
// few seconds), the wait follows the measured repair time (a request's round trip to the
// retransmission, T = that + a margin): the jitter buffer asks at least kMinRequests times, T apart
// (more often on a short path, for at least kMinRequestSpanMs), and waits for the last answer before
// it gives a packet up; and pictures are held to their sender's pace behind a delay of 2T, so that a
// repair by the first or second request shows as a steady delay, not as a frozen picture, and one by
// a later request as a short gap. When the loss ends the wait falls back.
#include <cstdint>
#include <deque>

namespace nodrix {

struct RepairWait {
  unsigned latency_ms = 0;         // the jitter buffer's wait for a missing packet
  int retry_timeout_ms = -1;       // between two requests for one packet (-1: the jitter buffer's own)
  int retry_period_ms = -1;        // how long requests go on (-1: the jitter buffer's own)
  int64_t picture_delay_ms = 0;    // pictures held behind their sender's pace (0: none)
  int64_t key_request_gap_ms = 0;  // the least time between two key-frame requests of a stream

  bool operator==(const RepairWait& o) const {
    return latency_ms == o.latency_ms && retry_timeout_ms == o.retry_timeout_ms &&
           retry_period_ms == o.retry_period_ms && picture_delay_ms == o.picture_delay_ms &&
           key_request_gap_ms == o.key_request_gap_ms;
  }
  bool operator!=(const RepairWait& o) const { return !(*this == o); }
};

class RepairWaitPolicy {
 public:
  static constexpr unsigned kBaseLatencyMs = 150;
  static constexpr int64_t kBaseKeyRequestGapMs = 300;
  // The repair time assumed until one is measured.
  static constexpr int64_t kUnmeasuredRepairMs = 100;
  // What a repair may take beyond the measured round trip: the sender's pacing and the network's jitter.
  static constexpr int64_t kRepairMarginMs = 50;
  // The loss is judged over this span: it sets in at kOnShare of the packets, ends below kOffShare.
  static constexpr int64_t kSpanMs = 4000;
  static constexpr double kOnShare = 0.005, kOffShare = 0.002;
  static constexpr uint64_t kMinPackets = 100;   // fewer in the span: no judgement
  static constexpr int64_t kMaxRepairMs = 1500;  // a longer measured round trip counts as this
  static constexpr int64_t kStepMs = 25;
  static constexpr int64_t kMinRequests = 3;         // requests for a lost packet, at least
  static constexpr int64_t kMinRequestSpanMs = 300;  // and for at least this long

  // A jitter buffer's counters at now_ms: packets it pushed on, retransmissions it asked for, its
  // measured round trip of a request (0: none yet). The wait to use from now on.
  RepairWait Update(int64_t now_ms, uint64_t pushed, uint64_t requests, uint64_t rtx_rtt_ms);

  static RepairWait Base();
  bool repairing() const { return repairing_; }

 private:
  struct Sample {
    int64_t ms;
    uint64_t pushed, requests;
  };
  std::deque<Sample> samples_;
  bool repairing_ = false;
};

}  // namespace nodrix
