#pragma once
// Holds a received stream's pictures to their sender's pace behind a delay, while its connection
// waits for repairs (see webrtc/repair_wait.h). A picture is due `delay` after the moment it would
// have come by the quickest way seen lately: its time on the sender's timeline plus the least transit
// (arrival minus that time) of the last few seconds. One that comes later than that goes on at once.
// The delay in force moves towards the one wanted by at most kStepUpMs a picture as it grows and
// kStepDownMs as it shrinks, so that a change shows as pictures a little slower or faster, never as a
// jump; it is given up three times as fast as it is taken on (a delay of 300 ms in a quarter of a
// second of pictures, shown as fast as they decode), since a late picture is the worse fault once the
// loss is over. With no delay wanted and none in force a picture is due when it comes.
#include <cstdint>

#include "least_transit.h"

namespace nodrix {

class PicturePacer {
 public:
  static constexpr int64_t kStepUpMs = 15, kStepDownMs = 45;

  // media_ms: the picture's time on the sender's timeline (0: unknown); arrival_ms: when it came
  // (steady clock); want_ms: the delay wanted now. When the picture is due, on the steady clock.
  int64_t Due(int64_t media_ms, int64_t arrival_ms, int64_t want_ms);
  int64_t delay_ms() const { return delay_; }

 private:
  int64_t delay_ = 0;
  LeastTransit least_transit_;
};

}  // namespace nodrix
