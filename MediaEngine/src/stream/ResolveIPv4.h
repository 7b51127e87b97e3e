#pragma once
// Host names as the streams hand them to a connection: the first IPv4 result of the system
// resolver ("localhost" may list ::1 first).
#include <string>

namespace strova {

// The first IPv4 address of host as dotted text; empty when it does not resolve to one.
std::string resolveIPv4(const std::string& host, const char* service);

}  // namespace strova
