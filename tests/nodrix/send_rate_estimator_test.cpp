// The send-side estimate, driven by a fake clock: the loss rule of receiver reports, which parts count
// for each estimate type, and the delay-based part through a simulated bottleneck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "bwe/send_rate_estimator.h"
#include "rtc/rtc_types.h"
#include "webrtc/send_feedback.h"

namespace {

using nodrix::SendRateEstimator;

struct FakeClock {
  int64_t ms = 1000;
  SendRateEstimator::Clock fn() {
    return [this] { return ms; };
  }
};

TEST(SendRateEstimatorLoss, ReportsMoveTheBoundByThePublishedRule) {
  struct Case {
    double loss;
    uint64_t after_one_second;
  };
  const Case cases[] = {
      {0.20, 900000},   // over 10 %: rate * (1 - 0.5 * 0.2)
      {0.50, 750000},   //
      {0.11, 945000},   //
      {0.10, 1000000},  // 2 % .. 10 %: hold
      {0.05, 1000000},  //
      {0.02, 1000000},  //
      {0.01, 1080000},  // under 2 %: 8 % a second
      {0.00, 1080000},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SendRateEstimator e(clock.fn(), 1000000);
    e.SetLimits(50000, 10000000);
    e.SetType(rtc::kEstimateLossOnly);
    e.OnReceiverReport(0.05);  // the first report: a time base, the bound held
    clock.ms += 1000;
    e.OnReceiverReport(c.loss);
    EXPECT_NEAR(static_cast<double>(e.EstimateBps()), static_cast<double>(c.after_one_second), 1000)
        << "loss " << c.loss;
  }
}

TEST(SendRateEstimatorLoss, BlocksOfOneCompoundCountOnceAndTheRangeHolds) {
  FakeClock clock;
  SendRateEstimator e(clock.fn(), 1000000);
  e.SetLimits(100000, 1200000);
  // Two streams' blocks of one compound, both at 40 % lost: one decrease.
  e.OnReceiverReport(0.4);
  e.OnReceiverReport(0.4);
  EXPECT_EQ(e.EstimateBps(), 800000u);
  clock.ms += 300;
  e.OnReceiverReport(0.4);
  EXPECT_EQ(e.EstimateBps(), 640000u);
  // Heavy loss for long: never under the floor.
  for (int i = 0; i < 40; ++i) {
    clock.ms += 1000;
    e.OnReceiverReport(1.0);
  }
  EXPECT_EQ(e.EstimateBps(), 100000u);
  // A clean path for long: never over the configured rate; a long silence counts as one second.
  for (int i = 0; i < 60; ++i) {
    clock.ms += 1000;
    e.OnReceiverReport(0);
  }
  EXPECT_EQ(e.EstimateBps(), 1200000u);
  e.SetLimits(100000, 500000);
  EXPECT_EQ(e.EstimateBps(), 500000u);
  clock.ms += 60000;
  e.SetLimits(100000, 5000000);
  e.OnReceiverReport(0);
  EXPECT_NEAR(static_cast<double>(e.EstimateBps()), 540000, 1000);
  // Without a start value the first upper limit is the start, later ones only bound it.
  SendRateEstimator unstarted(clock.fn(), 0);
  unstarted.SetLimits(100000, 800000);
  EXPECT_EQ(unstarted.EstimateBps(), 800000u);
  unstarted.SetLimits(100000, 2000000);
  EXPECT_EQ(unstarted.EstimateBps(), 800000u);
}

TEST(SendRateEstimatorReport, ReportsBigMovesAtOnceAndSmallOnesOnceASecond) {
  struct Case {
    uint64_t last_bps;
    int64_t last_ms;
    uint64_t bps;
    int64_t now_ms;
    bool report;
  };
  const Case cases[] = {
      {0, -1, 500000, 0, true},            // the first
      {0, -1, 0, 0, false},                // nothing yet
      {1000000, 0, 1000000, 5000, false},  // unchanged
      {1000000, 0, 940000, 200, true},     // down 6 %
      {1000000, 0, 1060000, 200, true},    // up 6 %
      {1000000, 0, 960000, 200, false},    // down 4 %: not yet
      {1000000, 0, 960000, 1000, true},    // a second later
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nodrix::EstimateWorthReporting(c.last_bps, c.last_ms, c.bps, c.now_ms), c.report)
        << c.last_bps << " -> " << c.bps << " after " << c.now_ms - c.last_ms << " ms";
  }
}

TEST(SendRateEstimatorType, TheTypeChoosesWhichEstimatesCount) {
  struct Case {
    int type;
    bool transport_cc;
    uint64_t expected;
  };
  // The loss bound stays at 1 Mbit/s, the far end's REMB says 400 kbit/s, and the delay-based part
  // (fed below at 300 kbit/s, no queue) is under 1 Mbit/s.
  const Case cases[] = {
      {rtc::kEstimateStandard, false, 400000},
      {-1, false, 400000},
      {77, false, 400000},
      {rtc::kEstimateRemb, false, 400000},
      {rtc::kEstimateRemb, true, 400000},
      {rtc::kEstimateLossOnly, false, 1000000},
      {rtc::kEstimateLossOnly, true, 1000000},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SendRateEstimator e(clock.fn(), 1000000);
    e.SetLimits(50000, 1000000);
    e.SetType(c.type);
    e.SetTransportCc(c.transport_cc);
    e.OnRemb(400000);
    EXPECT_EQ(e.EstimateBps(), c.expected) << "type " << c.type << " transport-cc " << c.transport_cc;
  }
  // Transport-cc negotiated, standard or transport-cc type: the delay-based part instead of REMB.
  for (int type : {rtc::kEstimateStandard, rtc::kEstimateTransportCc}) {
    FakeClock clock;
    SendRateEstimator e(clock.fn(), 1000000);
    e.SetLimits(50000, 1000000);
    e.SetType(type);
    e.SetTransportCc(true);
    e.OnRemb(400000);
    EXPECT_EQ(e.EstimateBps(), 1000000u) << "no feedback yet: the loss bound";
    uint16_t seq = 0;
    for (int64_t t = 0; t < 3000000; t += 40000) e.OnPacketFeedback(t, t + 20000, 1500, seq++);
    EXPECT_GT(e.DelayBasedBps(), 0u);
    EXPECT_EQ(e.EstimateBps(), std::min<uint64_t>(e.DelayBasedBps(), 1000000)) << "type " << type;
  }
}

// A sender at `send_bps` through a bottleneck of `link_bps` with a FIFO queue: the packets'
// feedback (send time, arrival time) goes to the estimator.
uint64_t DelayBasedAfter(double send_bps, double link_bps, int seconds) {
  FakeClock clock;
  SendRateEstimator e(clock.fn(), static_cast<uint64_t>(send_bps));
  e.SetLimits(50000, static_cast<uint64_t>(send_bps));
  e.SetTransportCc(true);
  int64_t queue_free_us = 0;
  uint16_t seq = 0;
  double rate = send_bps;
  for (int64_t frame_us = 0; frame_us < seconds * 1000000LL; frame_us += 33333) {
    int64_t bytes = static_cast<int64_t>(rate / 8 / 30);
    while (bytes > 0) {
      const int64_t size = std::min<int64_t>(bytes, 1200);
      bytes -= size;
      const int64_t start = std::max(frame_us, queue_free_us);
      queue_free_us = start + static_cast<int64_t>(size * 8 * 1e6 / link_bps);
      e.OnPacketFeedback(frame_us, queue_free_us + 30000, static_cast<size_t>(size), seq++);
    }
    clock.ms = 1000 + frame_us / 1000;
    rate = static_cast<double>(e.EstimateBps());  // the encoder follows the estimate
  }
  return e.EstimateBps();
}

TEST(SendRateEstimatorDelay, ABottleneckBringsTheEstimateUnderItsRateAndAClearPathKeepsTheRate) {
  const uint64_t narrow = DelayBasedAfter(2000000, 600000, 10);
  EXPECT_LT(narrow, 650000u);
  EXPECT_GT(narrow, 150000u);
  const uint64_t clear = DelayBasedAfter(1000000, 10000000, 10);
  EXPECT_GT(clear, 900000u);
}

}  // namespace
