#pragma once
// The machine's own addresses, for connections that are not told which to use.
#include <string>
#include <vector>

namespace nodrix {

// IPv4 addresses of the machine's interfaces that are up, loopback last.
std::vector<std::string> LocalIpv4Addresses();

}  // namespace nodrix
