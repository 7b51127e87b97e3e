#pragma once
// Small socket helpers: random tokens, binding inside a port range, local addresses.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nodrix {

void RandomBytes(void* out, size_t size);
// 32 lowercase hex digits from 16 random bytes.
std::string MakeToken();
// The 16 bytes a token spells; false when it is not a token.
bool TokenBytes(const std::string& token, uint8_t out[16]);

// A socket of the type (SOCK_STREAM or SOCK_DGRAM), non-blocking and close-on-exec, bound to
// ip on a port inside [min_port, max_port] (any port when max_port is 0). When prefer is inside
// the range it is tried first. Returns the descriptor (and the port), or -1.
int BindInRange(int type, const std::string& ip, uint16_t min_port, uint16_t max_port,
                uint16_t prefer, uint16_t* port_out);

// IPv4 addresses of the machine's interfaces that are up, loopback last.
std::vector<std::string> LocalIpv4Addresses();

sockaddr_in MakeAddress(const std::string& ip, uint16_t port);
std::string AddressIp(const sockaddr_in& address);
uint16_t AddressPort(const sockaddr_in& address);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// The local port a socket is bound to (0 when unknown).
uint16_t LocalPort(int fd);

}  // namespace nodrix
