#pragma once
// The machine's own addresses, for connections that are not told which to use.
#include <cstdint>
#include <string>
#include <vector>

namespace nodrix {

// IPv4 addresses of the machine's interfaces that are up, loopback last.
std::vector<std::string> LocalIpv4Addresses();

// Whether a UDP socket can be bound on ip to some port of [lo, hi] right now (the socket is closed
// again at once).
bool UdpPortFree(const std::string& ip, uint16_t lo, uint16_t hi);

}  // namespace nodrix
