// How long a received stream waits for repairs, from its jitter buffer's counters.
#include <gtest/gtest.h>

#include "webrtc/repair_wait.h"

namespace {

using nodrix::RepairWait;
using nodrix::RepairWaitPolicy;

// A stream of 120 packets a second, fed to the policy every 200 ms for `seconds`, with `share` of
// them asked for again and a measured request round trip of rtt_ms. The last wait.
struct Feed {
  RepairWaitPolicy policy;
  int64_t now = 0;
  double pushed = 0, requests = 0;

  RepairWait Run(double seconds, double share, uint64_t rtt_ms) {
    RepairWait w;
    for (int i = 0; i < static_cast<int>(seconds * 5); ++i) {
      now += 200;
      pushed += 24;
      requests += 24 * share;
      w = policy.Update(now, static_cast<uint64_t>(pushed), static_cast<uint64_t>(requests), rtt_ms);
    }
    return w;
  }
};

TEST(RepairWait, ACleanOrNearlyCleanStreamKeepsTheBaseWaitAndNoPictureDelay) {
  struct Case {
    double share;
    const char* what;
  } const cases[] = {
      {0, "no loss"}, {0.001, "one packet in a thousand"}, {0.0015, "just under the threshold"}};
  for (const auto& c : cases) {
    Feed f;
    const RepairWait w = f.Run(20, c.share, 400);
    EXPECT_EQ(w, RepairWaitPolicy::Base()) << c.what;
    EXPECT_EQ(w.picture_delay_ms, 0) << c.what;
    EXPECT_EQ(w.latency_ms, RepairWaitPolicy::kBaseLatencyMs) << c.what;
    EXPECT_EQ(w.retry_timeout_ms, -1) << c.what;
  }
}

// Under loss the wait follows the measured repair time T (round trip + margin, in 25 ms steps):
// requests T apart, at least three and on a short path as many as fit in 300 ms; the jitter buffer
// waits for the last answer; the pictures are delayed by two of them.
TEST(RepairWait, UnderLossTheWaitCoversRequestsOfTheMeasuredRoundTrip) {
  struct Case {
    uint64_t rtt_ms;
    int64_t repair_ms;  // T
    int64_t requests;
    const char* what;
  } const cases[] = {
      {3, 75, 4, "a short path"},
      {30, 100, 3, "a longer one"},
      {400, 450, 3, "+200 ms each way"},
      {410, 475, 3, "a round trip between two steps is rounded up"},
      {0, 150, 3, "no repair measured yet"},
      {5000, 1550, 3, "an absurd figure is capped"},
  };
  for (const auto& c : cases) {
    Feed f;
    const RepairWait w = f.Run(5, 0.05, c.rtt_ms);
    EXPECT_EQ(w.retry_timeout_ms, c.repair_ms) << c.what;
    // The jitter buffer asks once the packet is overdue, then every T while the period lasts: the
    // period leaves room for that first wait before the last request, and stops short of one more.
    EXPECT_GE(w.retry_period_ms, (c.requests - 1) * c.repair_ms + c.repair_ms / 2) << c.what;
    EXPECT_LT(w.retry_period_ms, c.requests * c.repair_ms) << c.what;
    // The last answer is waited for, with a margin.
    EXPECT_GE(w.latency_ms, c.requests * c.repair_ms + 25) << c.what;
    EXPECT_EQ(w.picture_delay_ms, 2 * c.repair_ms) << c.what;
    // No second key-frame request before the first could have been answered and shown.
    EXPECT_GE(w.key_request_gap_ms, c.repair_ms + w.picture_delay_ms) << c.what;
    EXPECT_GE(w.key_request_gap_ms, RepairWaitPolicy::kBaseKeyRequestGapMs) << c.what;
  }
}

TEST(RepairWait, TheWaitSetsInWithinASecondOfLossAndFallsBackWhenItEnds) {
  Feed f;
  EXPECT_EQ(f.Run(10, 0, 400), RepairWaitPolicy::Base());
  EXPECT_GT(f.Run(1, 0.05, 400).picture_delay_ms, 0) << "one second of 5 % loss";
  EXPECT_GT(f.Run(1, 0, 400).picture_delay_ms, 0) << "the span still holds the loss";
  EXPECT_EQ(f.Run(RepairWaitPolicy::kSpanMs / 1000.0 + 1, 0, 400), RepairWaitPolicy::Base());
  // Hysteresis: a share between the two thresholds keeps what is.
  EXPECT_GT(f.Run(5, 0.05, 400).picture_delay_ms, 0);
  EXPECT_GT(f.Run(10, 0.003, 400).picture_delay_ms, 0);
  EXPECT_EQ(f.Run(10, 0.001, 400), RepairWaitPolicy::Base());
  EXPECT_EQ(f.Run(10, 0.003, 400), RepairWaitPolicy::Base());
}

TEST(RepairWait, FewPacketsOrCountersThatStartAgainAreNoSignOfLoss) {
  RepairWaitPolicy p;
  // A stream that sends little: 10 packets, 5 asked for again.
  EXPECT_EQ(p.Update(200, 5, 5, 400), RepairWaitPolicy::Base());
  EXPECT_EQ(p.Update(400, 10, 5, 400), RepairWaitPolicy::Base());
  // A new jitter buffer whose counters begin at 0 again: the span starts anew, no negative count.
  EXPECT_EQ(p.Update(600, 0, 0, 0), RepairWaitPolicy::Base());
  EXPECT_EQ(p.Update(800, 1000, 0, 0), RepairWaitPolicy::Base());
}

}  // namespace
