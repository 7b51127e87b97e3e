#pragma once
// One ICE server as the engine keeps it.
#include <cstdint>
#include <string>

namespace strova {

struct IceServerInfo {
  std::string scheme;  // "turn", "turns", "stun" or "stuns"
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string credential;
  std::string protocol;  // "udp" or "tcp"
};

}  // namespace strova
