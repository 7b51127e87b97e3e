#pragma once
// How much of a room one engine takes in. Rooms of this system hold a gateway and a few operators;
// the room server alone decides what it lists and announces, so the engine keeps at most these and
// refuses the rest with a warning line, in its signalling client's roster and in its remote streams.
#include <cstddef>

namespace strova {

// Remote users (the roster's entries; one receiving stream each once they publish).
constexpr size_t kMaxRemoteUsers = 1000;
// Published tracks of all remote users together (the roster's tracks; the remote streams' channels).
constexpr size_t kMaxRemoteTracks = 4000;

// True for the refusals worth a line: the 1st, 10th, 100th, ... of a run, so that a flood of them
// cannot flood the log as well.
inline bool refusalWorthALine(size_t refusals) {
  while (refusals >= 10 && refusals % 10 == 0) refusals /= 10;
  return refusals == 1;
}

}  // namespace strova
