#include "stream/RtpTimeline.h"

namespace strova {

TimelineStep advanceTimeline(SsrcInfo& info, uint32_t rtp, int clockPerMs, int64_t otherMediumMs) {
  TimelineStep step;
  if (info.lastRtpTimestamp < 0) info.lastRtpTimestamp = rtp;
  const uint32_t last = static_cast<uint32_t>(info.lastRtpTimestamp);
  step.lastRtp = info.lastRtpTimestamp;
  constexpr uint32_t kHalf = 0x80000000u;
  uint32_t delta = 0;
  if (rtp >= last && rtp - last <= kHalf) {
    delta = rtp - last;
    info.lastRtpTimestamp = rtp;
  } else {
    step.rolledBack = true;
    if (rtp >= last) {
      // A jump forward of more than half the range: a step back across the wrap.
      delta = last - rtp - 1;
    } else if (last - rtp <= kHalf) {
      delta = last - rtp;  // a step back still advances the timeline
    } else {
      delta = rtp - last - 1;  // a wrap forward past 2^32
      info.lastRtpTimestamp = rtp;
    }
  }
  if (info.outputTimestampMs == 0 && otherMediumMs != 0) {
    info.timelineBaseMs = otherMediumMs;
    info.timelineTicks = 0;
  }
  info.timelineTicks += delta;
  info.outputTimestampMs =
      info.timelineBaseMs + static_cast<int64_t>(info.timelineTicks / static_cast<uint64_t>(clockPerMs));
  step.timestampMs = info.outputTimestampMs;
  step.rtpMs = rtp / static_cast<uint32_t>(clockPerMs);
  return step;
}

}  // namespace strova
