/*
 * Asks the system resolver for addresses of any family and returns the first IPv4 one as dotted
 * text, or an empty string when there is none.
 */
#include "stream/ResolveIPv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace strova {

std::string resolveIPv4(const std::string& host, const char* service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), service, &hints, &result) != 0 || result == nullptr) return {};
  std::string ip;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr) ip = text;
    // The search ends at the first IPv4 entry even if its conversion failed.
    break;
  }
  freeaddrinfo(result);
  return ip;
}

}  // namespace strova
