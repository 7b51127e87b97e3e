/*
 * Gives each picture a due time that is never before its arrival.
 */
#include "picture_pacer.h"

#include <algorithm>

namespace nodrix {

int64_t PicturePacer::Due(int64_t media_ms, int64_t arrival_ms, int64_t want_ms) {
  if (media_ms <= 0) return arrival_ms;
  const int64_t least = least_transit_.Note(arrival_ms, arrival_ms - media_ms);
  want_ms = std::max<int64_t>(0, want_ms);
  // Wanting 40 from 0 gives 15, 30, 40; wanting 0 again then gives 0 at once.
  if (want_ms > delay_) delay_ = std::min(want_ms, delay_ + kStepUpMs);
  if (want_ms < delay_) delay_ = std::max(want_ms, delay_ - kStepDownMs);
  if (delay_ == 0) return arrival_ms;
  return std::max(arrival_ms, media_ms + least + delay_);
}

}  // namespace nodrix
