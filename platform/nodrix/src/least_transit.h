#pragma once
// The least transit (arrival less the media time) of a stream's last few seconds: the quickest way
// its packets or pictures came lately. Spans of kSpanMs; the least of the current span and the one
// before, so that the figure follows a path that got slower within two spans.
#include <algorithm>
#include <cstdint>

namespace nodrix {

class LeastTransit {
 public:
  static constexpr int64_t kSpanMs = 3000;

  // Notes a transit seen at now_ms; returns the least of late.
  int64_t Note(int64_t now_ms, int64_t transit) {
    if (!have_) {
      have_ = true;
      least_ = least_before_ = transit;
      span_start_ = now_ms;
    } else if (now_ms - span_start_ >= kSpanMs) {
      least_before_ = least_;
      least_ = transit;
      span_start_ = now_ms;
    } else {
      least_ = std::min(least_, transit);
    }
    return std::min(least_, least_before_);
  }

 private:
  bool have_ = false;
  int64_t least_ = 0, least_before_ = 0, span_start_ = 0;
};

}  // namespace nodrix
