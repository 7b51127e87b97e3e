#pragma once
// The receive side's estimate of the bitrate a sender may use, from the send times the sender
// writes in each packet (the abs-send-time header extension) and the times the packets arrive:
//  - packets sent within 5 ms of a group's first form a group (a picture's packets, a burst);
//  - the change of one-way delay from group to group goes through a Kalman filter, whose output
//    is the trend of the queuing delay;
//  - an over-use detector compares that trend (as the delay it would build over 60 groups) with a
//    threshold that follows it (slowly while the trend stays inside, faster when it is outside) and
//    says over-use (outside and still growing), normal or under-use;
//  - a rate controller raises the estimate while the path is not over-used (8 % a second, or
//    by about half a packet per response time near the rate where it last had to come down), holds
//    it on under-use and takes it to 85 % of the rate that arrives on over-use; it never raises it
//    past 1.5 times the rate that arrives;
//  - a loss-based bound comes down by half the loss share each second the loss is over 10 % (never
//    below half the rate that arrives), goes up 5 % after a second with loss under 2 % and lifts
//    after two such seconds in a row.
// The estimate is the lower of the two. Nothing here reads a clock of its own: time comes from
// the clock it is given, so that tests drive it with a fake one.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace nodrix {

enum class BandwidthUsage { kNormal, kOverusing, kUnderusing };

// A time in microseconds as abs-send-time: 1/2^18 s units, in 24 bits.
inline uint32_t AbsSendTimeOf(int64_t us) {
  return static_cast<uint32_t>((static_cast<uint64_t>(us) << 18) / 1000000) & 0xFFFFFF;
}

class ReceiveRateEstimator {
 public:
  using Clock = std::function<int64_t()>;  // microseconds, monotonic

  explicit ReceiveRateEstimator(Clock clock);

  // A packet that arrived now: its abs-send-time (24 bits, seconds in 6.18 fixed point), its size,
  // and its source and sequence number (for the loss share).
  void OnPacket(uint32_t abs_send_time, size_t bytes, uint32_t ssrc, uint16_t sequence);

  // The estimate in bits per second; 0 until a second of packets came in.
  uint64_t EstimateBps() const { return estimate_bps_; }
  BandwidthUsage Usage() const { return usage_; }
  // The rate that arrived over the last half second, bits per second.
  uint64_t IncomingBps();
  // The loss share of the last loss reading (0 to 1).
  double LossShare() const { return loss_share_; }

  // Whether a REMB should go out now: once a second, and at once when the estimate fell 3 % or more
  // below the last one sent.
  bool RembDue();
  void OnRembSent(uint64_t bitrate_bps);

 private:
  struct Group {
    int64_t first_send_us = 0;
    int64_t last_send_us = 0;
    int64_t last_arrival_us = 0;
  };
  struct LossCounter {
    bool started = false;
    int64_t base = 0;       // the extended sequence number expected first in this reading
    int64_t highest = 0;    // extended
    uint64_t received = 0;  // in this reading
  };
  enum class RateState { kHold, kIncrease, kDecrease };

  int64_t UnwrapSendTime(uint32_t abs_send_time);
  void OnGroupDelta(int64_t send_delta_us, int64_t arrival_delta_us, int64_t arrival_us);
  double FilterDelay(double delay_delta_ms, double send_delta_ms);
  void Detect(double trend_ms, int64_t now_us);
  void AdaptThreshold(double trend_ms, int64_t now_us);
  void UpdateRate(int64_t now_us);
  void UpdateLoss(int64_t now_us);
  void CountSequence(uint32_t ssrc, uint16_t sequence);
  void Combine();

  Clock clock_;

  // Send times, unwrapped.
  bool have_send_time_ = false;
  uint32_t last_abs_send_time_ = 0;
  int64_t send_time_units_ = 0;

  // Packet groups.
  bool have_group_ = false;
  bool have_previous_ = false;
  Group current_, previous_;

  // The arrival-time filter.
  double trend_ms_ = 0;
  double error_ = 0.1;
  double noise_var_ = 4;  // ms^2: a quiet start, so that a queue in the first seconds shows
  std::deque<double> send_deltas_ms_;

  // The over-use detector.
  double threshold_ms_ = 12.5;
  int64_t last_threshold_us_ = -1;
  int64_t overuse_since_us_ = -1;
  double previous_trend_ms_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::kNormal;

  // The incoming rate.
  std::deque<std::pair<int64_t, size_t>> arrivals_;
  size_t window_bytes_ = 0;
  int64_t first_arrival_us_ = -1;

  // The rate controller.
  RateState state_ = RateState::kIncrease;
  double delay_based_bps_ = 0;
  int64_t last_rate_update_us_ = -1;
  double average_max_kbps_ = -1;
  double max_kbps_var_ = 0.4;

  // The loss-based bound.
  std::map<uint32_t, LossCounter> loss_;
  int64_t loss_reading_us_ = -1;
  double loss_based_bps_ = 0;  // 0: no bound (no loss over 10 % since the bound last lifted)
  int clean_readings_ = 0;
  double loss_share_ = 0;

  uint64_t estimate_bps_ = 0;
  uint64_t last_remb_bps_ = 0;
  int64_t last_remb_us_ = -1;
};

}  // namespace nodrix
