#pragma once
// Signalling addresses: http(s)://host[:port][/path] and the WebSocket address built from them.
#include <cstdint>
#include <map>
#include <string>

namespace sio {
namespace detail {

struct url_parts {
  std::string scheme;  // lower case; empty when the address has none
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // the address's port, else 443 for https/wss and 80 otherwise
  bool ipv6 = false;
};

// Only scheme, host and port are kept; user information, path, query and fragment are ignored.
bool parse_url(const std::string& url, url_parts* out, std::string* error);

// ws(s)://host:port/socket.io/?EIO=4&transport=websocket&t=<stamp>[&key=value...], values percent-encoded.
std::string build_socket_uri(bool tls, const url_parts& url, const std::map<std::string, std::string>& query,
                             const std::string& stamp);

std::string percent_encode(const std::string& text);

}  // namespace detail
}  // namespace sio
