#include "webrtc/ice_servers.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cctype>

namespace nodrix {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Escaped(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

bool HostText(const std::string& host) {
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

bool IsIPv4Literal(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

IceServerKind KindOf(const rtc::IceServerInfo& server) {
  const std::string scheme = Lower(server.scheme);
  if (scheme == "stun") return IceServerKind::kStun;
  if (scheme == "turn" || scheme == "turns") return IceServerKind::kTurn;
  return IceServerKind::kUnsupported;  // "stuns": the ICE agent has no STUN over TLS
}

std::string ServerUri(const rtc::IceServerInfo& server, const std::string& ip) {
  const std::string host = ip.empty() ? server.host : ip;
  if (!HostText(host) || server.port == 0) return {};
  const std::string scheme = Lower(server.scheme);
  const std::string hostport = host + ":" + std::to_string(server.port);
  switch (KindOf(server)) {
    case IceServerKind::kStun:
      return "stun://" + hostport;
    case IceServerKind::kTurn: {
      std::string transport = Lower(server.protocol);
      if (transport.empty()) transport = scheme == "turns" ? "tcp" : "udp";
      if (transport != "udp" && transport != "tcp") return {};
      return scheme + "://" + Escaped(server.username) + ":" + Escaped(server.credential) + "@" + hostport +
             "?transport=" + transport;
    }
    case IceServerKind::kUnsupported:
      break;
  }
  return {};
}

std::string DescribeServer(const rtc::IceServerInfo& server) {
  std::string out = server.scheme + ":" + server.host + ":" + std::to_string(server.port);
  if (!server.protocol.empty()) out += " " + server.protocol;
  if (!server.username.empty() || !server.credential.empty()) out += " with credentials";
  return out;
}

}  // namespace nodrix
