/* The media-state record as a C application sees it: field offsets under natural alignment, and
 * a reader that takes the fields out through the C declaration. */
#include <stddef.h>

#include "kelo_remote.h"

_Static_assert(offsetof(MediaStateInfo, fps) == 0, "fps");
_Static_assert(offsetof(MediaStateInfo, bps) == 4, "bps");
_Static_assert(offsetof(MediaStateInfo, rtt) == 8, "rtt");
_Static_assert(offsetof(MediaStateInfo, decodeCost) == 16, "decodeCost");
_Static_assert(offsetof(MediaStateInfo, jitter) == 24, "jitter");
_Static_assert(offsetof(MediaStateInfo, lost) == 32, "lost");
_Static_assert(offsetof(MediaStateInfo, frameCount) == 40, "frameCount");
_Static_assert(offsetof(MediaStateInfo, stun) == 48, "stun");
_Static_assert(offsetof(MediaStateInfo, k100) == 56, "k100");
_Static_assert(offsetof(MediaStateInfo, k150) == 64, "k150");
_Static_assert(offsetof(MediaStateInfo, elapsed) == 72, "elapsed");
_Static_assert(sizeof(MediaStateInfo) == 80, "size");

/* Copies the integer fields into out[0..8] in declaration order, the two rates into rates[0..1]. */
void ReadMediaStateInfoFromC(const MediaStateInfo* info, long long out[9], double rates[2]) {
  out[0] = info->fps;
  out[1] = info->bps;
  out[2] = info->rtt;
  out[3] = info->decodeCost;
  out[4] = info->jitter;
  out[5] = info->lost;
  out[6] = info->frameCount;
  out[7] = info->stun;
  out[8] = info->elapsed;
  rates[0] = info->k100;
  rates[1] = info->k150;
}
