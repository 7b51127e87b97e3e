#pragma once
// The configuration of the simulator's connections (and of the far ends its tests make).
#include <cstdint>
#include <string>

#include "rtc/rtc_types.h"

namespace gateway {

// A connection's configuration: host candidates on 127.0.0.1 inside the port range, Opus (payload
// type 111, stereo, 48 kHz) and H.264 (119).
rtc::Configuration LinkConfiguration(const std::string& name, uint16_t min_port = 0, uint16_t max_port = 0);

}  // namespace gateway
