#include "net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace nodrix {

void RandomBytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness: fall back to the library's generator rather than fail.
      std::random_device rd;
      for (; done < size; ++done) p[done] = static_cast<uint8_t>(rd());
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string MakeToken() {
  static const char kHex[] = "0123456789abcdef";
  uint8_t bytes[16];
  RandomBytes(bytes, sizeof bytes);
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool TokenBytes(const std::string& token, uint8_t out[16]) {
  if (token.size() != 32) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < 16; ++i) {
    int hi = hex(token[2 * i]), lo = hex(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

sockaddr_in MakeAddress(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = INADDR_ANY;
  return a;
}

std::string AddressIp(const sockaddr_in& address) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, buf, sizeof buf);
  return buf;
}

uint16_t AddressPort(const sockaddr_in& address) { return ntohs(address.sin_port); }

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int BindInRange(int type, const std::string& ip, uint16_t min_port, uint16_t max_port,
                uint16_t prefer, uint16_t* port_out) {
  std::vector<uint16_t> order;
  if (max_port == 0) {
    order.push_back(0);
  } else {
    uint32_t lo = min_port == 0 ? 1 : min_port;
    uint32_t hi = max_port;
    if (lo > hi) return -1;
    uint32_t span = hi - lo + 1;
    uint32_t start = 0;
    RandomBytes(&start, sizeof start);
    start %= span;
    if (prefer >= lo && prefer <= hi) order.push_back(prefer);
    for (uint32_t i = 0; i < span; ++i) {
      uint16_t p = static_cast<uint16_t>(lo + (start + i) % span);
      if (p != prefer) order.push_back(p);
    }
  }
  for (uint16_t port : order) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (type == SOCK_STREAM) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a = MakeAddress(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (port_out) *port_out = LocalPort(fd);
      return fd;
    }
    int err = errno;
    close(fd);
    if (err != EADDRINUSE && err != EACCES) return -1;
  }
  return -1;
}

std::vector<std::string> LocalIpv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      std::string ip = AddressIp(*reinterpret_cast<sockaddr_in*>(it->ifa_addr));
      bool seen = false;
      for (const auto& s : out) seen = seen || s == ip;
      if (!seen) out.push_back(ip);
    }
    freeifaddrs(list);
  }
  out.push_back("127.0.0.1");
  return out;
}

}  // namespace nodrix
