#pragma once
// The estimate of the bitrate this side may send at, from what the far end reports back:
//  - a loss-based bound from the fraction lost of its receiver reports: over 10 % lost the bound
//    comes down to rate * (1 - 0.5 * loss) (at most once per 300 ms, so that the report blocks of
//    one compound count once), under 2 % it goes up 8 % a second, in between it holds;
//  - the far end's own estimate (REMB);
//  - a delay-based estimate from transport-wide feedback (the send and arrival time of each packet):
//    the receive side's arrival-time filter, over-use detector and rate controller
//    (ReceiveRateEstimator), fed with the far end's arrival times as its clock.
// Which of them count is the estimate type (rtc::BitrateEstimateType); the result is the lowest of
// those that count, within [min, max]. Nothing here reads a clock of its own.
#include <cstdint>
#include <functional>
#include <memory>

namespace nodrix {

class ReceiveRateEstimator;

class SendRateEstimator {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic

  // start_bps: the estimate before any report came (the rate the encoders are configured for); 0: the
  // first upper limit SetLimits gets.
  SendRateEstimator(Clock clock, uint64_t start_bps);
  ~SendRateEstimator();

  // rtc::BitrateEstimateType; values it does not name (and -1, never set) are the standard choice.
  void SetType(int type);
  // Whether the negotiation gave transport-wide feedback for what this side sends.
  void SetTransportCc(bool negotiated) { transport_cc_ = negotiated; }
  // The range of the estimate (max: the encoders' configured rate).
  void SetLimits(uint64_t min_bps, uint64_t max_bps);

  // A receiver report block about one of our streams: its fraction lost (0..1).
  void OnReceiverReport(double fraction_lost);
  // The far end's REMB.
  void OnRemb(uint64_t bps);
  // One packet of a transport-wide feedback report: when it was sent (our clock, microseconds), when
  // it arrived (the far end's clock, microseconds; only differences count) and its size. Lost
  // packets are not passed.
  void OnPacketFeedback(int64_t send_us, int64_t arrival_us, size_t bytes, uint16_t transport_sequence);

  uint64_t EstimateBps() const;
  // The parts, for logs and tests (0: none).
  uint64_t LossBoundBps() const { return static_cast<uint64_t>(loss_bps_); }
  uint64_t RembBps() const { return remb_bps_; }
  uint64_t DelayBasedBps() const;

 private:
  Clock clock_;
  int type_ = 0;
  bool transport_cc_ = false;
  uint64_t min_bps_ = 50000;
  uint64_t max_bps_ = 0;  // 0: no upper limit
  double loss_bps_ = 0;
  bool started_ = false;  // loss_bps_ has its start value
  int64_t last_report_ms_ = -1;
  int64_t last_decrease_ms_ = -1;
  uint64_t remb_bps_ = 0;
  int64_t feedback_now_us_ = 0;  // the clock the delay-based part reads: the arrival at hand
  int64_t feedback_base_us_ = -1;
  std::unique_ptr<ReceiveRateEstimator> delay_;
};

}  // namespace nodrix
