#pragma once
// The continuous per-ssrc timeline of received media: RTP timestamps (90 ticks per ms for video,
// 48 for audio) become milliseconds that never decrease. The ticks are summed and divided once,
// so no remainder is lost between packets.
#include <cstdint>

#include "stream/BaseStream.h"

namespace strova {

struct TimelineStep {
  int64_t timestampMs = 0;  // the packet's output timestamp
  int64_t rtpMs = 0;        // its RTP timestamp divided by the clock
  bool rolledBack = false;  // the RTP timestamp stepped back or wrapped
  int64_t lastRtp = 0;      // the entry's last RTP timestamp before this packet (for the warning)
};

// Advances the entry's timeline by one packet with RTP timestamp rtp (not 0). otherMediumMs is
// the last timestamp delivered for the other medium of the stream: a timeline that has not
// started begins there.
TimelineStep advanceTimeline(SsrcInfo& info, uint32_t rtp, int clockPerMs, int64_t otherMediumMs);

}  // namespace strova
