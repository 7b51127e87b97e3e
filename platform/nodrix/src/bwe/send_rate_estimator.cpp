#include "bwe/send_rate_estimator.h"

#include <algorithm>
#include <cmath>

#include "bwe/receive_rate_estimator.h"
#include "rtc/rtc_types.h"

namespace nodrix {
namespace {

constexpr double kSendHighLoss = 0.10;
constexpr double kSendLowLoss = 0.02;
constexpr double kSendIncreasePerSecond = 1.08;
constexpr int64_t kSendMinDecreaseGapMs = 300;

}  // namespace

SendRateEstimator::SendRateEstimator(Clock clock, uint64_t start_bps)
    : clock_(std::move(clock)),
      loss_bps_(static_cast<double>(start_bps)),
      started_(start_bps > 0),
      delay_(std::make_unique<ReceiveRateEstimator>([this] { return feedback_now_us_; })) {}

SendRateEstimator::~SendRateEstimator() = default;

void SendRateEstimator::SetType(int type) {
  type_ = type >= rtc::kEstimateStandard && type <= rtc::kEstimateLossOnly ? type : rtc::kEstimateStandard;
}

void SendRateEstimator::SetLimits(uint64_t min_bps, uint64_t max_bps) {
  min_bps_ = min_bps;
  max_bps_ = max_bps > 0 ? std::max(max_bps, min_bps) : 0;
  if (!started_ && max_bps_ > 0) {
    loss_bps_ = static_cast<double>(max_bps_);
    started_ = true;
  }
  // A bound above the configured rate could only be reached by a rate never sent.
  if (max_bps_ > 0) loss_bps_ = std::min(loss_bps_, static_cast<double>(max_bps_));
  loss_bps_ = std::max(loss_bps_, static_cast<double>(min_bps_));
}

void SendRateEstimator::OnReceiverReport(double fraction_lost) {
  const int64_t now = clock_();
  const double loss = std::clamp(fraction_lost, 0.0, 1.0);
  const int64_t since = last_report_ms_ < 0 ? 0 : std::min<int64_t>(now - last_report_ms_, 1000);
  last_report_ms_ = now;
  if (loss > kSendHighLoss) {
    if (last_decrease_ms_ >= 0 && now - last_decrease_ms_ < kSendMinDecreaseGapMs) return;
    last_decrease_ms_ = now;
    loss_bps_ *= 1 - 0.5 * loss;
  } else if (loss < kSendLowLoss && since > 0) {
    loss_bps_ *= std::pow(kSendIncreasePerSecond, static_cast<double>(since) / 1000.0);
  }
  if (max_bps_ > 0) loss_bps_ = std::min(loss_bps_, static_cast<double>(max_bps_));
  loss_bps_ = std::max(loss_bps_, static_cast<double>(min_bps_));
}

void SendRateEstimator::OnRemb(uint64_t bps) { remb_bps_ = bps; }

void SendRateEstimator::OnPacketFeedback(int64_t send_us, int64_t arrival_us, size_t bytes,
                                         uint16_t transport_sequence) {
  // The far end's clock has its own origin: the first arrival becomes the delay-based part's zero,
  // so that its clock starts near 0 as a monotonic one would.
  if (feedback_base_us_ < 0) feedback_base_us_ = arrival_us - 1;
  feedback_now_us_ = std::max(feedback_now_us_, arrival_us - feedback_base_us_);
  delay_->OnPacket(AbsSendTimeOf(send_us), bytes, 0, transport_sequence);
}

uint64_t SendRateEstimator::DelayBasedBps() const { return delay_->EstimateBps(); }

uint64_t SendRateEstimator::EstimateBps() const {
  uint64_t estimate = static_cast<uint64_t>(loss_bps_);
  const bool delay_counts =
      type_ == rtc::kEstimateTransportCc || (type_ == rtc::kEstimateStandard && transport_cc_);
  const bool remb_counts = type_ == rtc::kEstimateRemb || (type_ == rtc::kEstimateStandard && !transport_cc_);
  if (delay_counts && DelayBasedBps() > 0) estimate = std::min(estimate, DelayBasedBps());
  if (remb_counts && remb_bps_ > 0) estimate = std::min(estimate, remb_bps_);
  if (max_bps_ > 0) estimate = std::min(estimate, max_bps_);
  return std::max(estimate, min_bps_);
}

}  // namespace nodrix
