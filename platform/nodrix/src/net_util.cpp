/*
 * Finds out what the machine's network stack offers by asking it directly: the interface list for
 * addresses, a trial bind for ports.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace nodrix {

std::vector<std::string> LocalIpv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // An interface may have no address at all, so the null test must come before the family is
      // read.
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      char buf[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    freeifaddrs(list);
  }
  // Added even when getifaddrs fails, so the list is never empty; interfaces flagged as loopback
  // were skipped above.
  out.push_back("127.0.0.1");
  return out;
}

bool UdpPortFree(const std::string& ip, uint16_t lo, uint16_t hi) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return false;
  // The counter is wider than uint16_t: with hi at 65535 a 16-bit one would wrap to 0 and loop
  // forever.
  for (uint32_t port = lo; port <= hi; ++port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (bound) return true;
  }
  return false;
}

}  // namespace nodrix
