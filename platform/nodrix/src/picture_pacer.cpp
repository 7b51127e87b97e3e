#include "picture_pacer.h"

#include <algorithm>

namespace nodrix {

int64_t PicturePacer::Due(int64_t media_ms, int64_t arrival_ms, int64_t want_ms) {
  if (media_ms <= 0) return arrival_ms;
  const int64_t transit = arrival_ms - media_ms;
  if (!have_transit_) {
    have_transit_ = true;
    least_ = least_before_ = transit;
    span_start_ = arrival_ms;
  } else if (arrival_ms - span_start_ >= kTransitSpanMs) {
    least_before_ = least_;
    least_ = transit;
    span_start_ = arrival_ms;
  } else {
    least_ = std::min(least_, transit);
  }
  want_ms = std::max<int64_t>(0, want_ms);
  if (want_ms > delay_) delay_ = std::min(want_ms, delay_ + kStepUpMs);
  if (want_ms < delay_) delay_ = std::max(want_ms, delay_ - kStepDownMs);
  if (delay_ == 0) return arrival_ms;
  return std::max(arrival_ms, media_ms + std::min(least_, least_before_) + delay_);
}

}  // namespace nodrix
