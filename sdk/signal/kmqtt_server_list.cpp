#include "signal/kmqtt_server_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "signal/kmqtt_log.h"
#include "signal/kmqtt_wrapper.h"

namespace {

constexpr std::size_t kMaxHostPart = 99;
constexpr std::size_t kMaxPortPart = 5;
constexpr std::size_t kMaxHostText = 15;

bool HasLetter(const std::string& s) {
  for (unsigned char c : s) {
    if (std::isalpha(c)) return true;
  }
  return false;
}

// First IPv4 address of a host name in dotted form; empty when it has none. getaddrinfo is used
// rather than gethostbyname because the latter is not safe to call from several threads.
std::string ResolveIpv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  std::string text;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      text = buf;
      break;
    }
  }
  freeaddrinfo(found);
  return text;
}

}  // namespace

std::vector<KmqttServerEntry> KMQTT_parseServerList(const char* const* servers, int count) {
  std::vector<KmqttServerEntry> entries;
  if (!servers) return entries;
  for (int i = 0; i < count; ++i) {
    if (!servers[i]) continue;
    std::string text = servers[i];
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() > kMaxHostPart) {
      KMQTT_log(KMQTT_LOG_ERROR, "hostname %.99s parse failed", host.c_str());
      continue;
    }
    KmqttServerEntry entry;
    entry.name = host;
    if (HasLetter(host)) {
      std::string address = ResolveIpv4(host);
      if (address.empty()) {
        KMQTT_log(KMQTT_LOG_ERROR, "hostname %s parse failed", host.c_str());
        continue;
      }
      host = address;
    }
    if (port.size() > kMaxPortPart) {
      KMQTT_log(KMQTT_LOG_ERROR, "parse port failed, port is %s", port.c_str());
      continue;
    }
    entry.host = host;
    entry.port = port;
    entries.push_back(entry);
  }
  return entries;
}

bool KmqttCheckHost(const std::string& host) {
  bool ok = !host.empty() && host.size() <= kMaxHostText && host.front() != '.' && host.back() != '.';
  int dots = 0;
  int group = 0;
  for (std::size_t i = 0; ok && i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      ++dots;
      group = 0;
    } else if (c >= '0' && c <= '9') {
      group = group * 10 + (c - '0');
      if (group > 255) ok = false;
    } else {
      ok = false;
    }
  }
  if (ok && dots != 3) ok = false;
  if (!ok) KMQTT_log(KMQTT_LOG_ERROR, "illegal host ip");
  return ok;
}

bool KmqttCheckPort(const std::string& port) {
  for (char c : port) {
    if (c < '0' || c > '9') {
      KMQTT_log(KMQTT_LOG_ERROR, "iillegal host port");
      return false;
    }
  }
  if (port.empty() || port.size() > kMaxPortPart || std::stol(port) > 65535) {
    KMQTT_log(KMQTT_LOG_ERROR, "illegal host port");
    return false;
  }
  return true;
}
