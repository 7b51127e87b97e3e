#pragma once
// The room configuration records: what the service sends for a room and how a request for it ended.
#include <cstdint>
#include <string>
#include <vector>

// A room's RTC configuration as the service sent it: its signalling addresses in the reply's
// order, and the opaque data the adapter passes on when it joins.
struct RtcRoomConfig {
  std::vector<std::string> signalings;
  std::string lumo_data;
};

// Outcome of a request for a room's RTC configuration.
enum RtcConfigStatus : int32_t { kDefault = 0, kSuccess = 1, kTimeout = 2, kInterrupt = 3 };
