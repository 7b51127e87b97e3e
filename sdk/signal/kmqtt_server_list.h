#pragma once
// The server list of the MQTT wrapper: "host:port" texts parsed into entries and checked.
#include <string>
#include <vector>

// One usable server text. host is a dotted IPv4 text (a host name resolved); name is the host as
// configured, kept for the TLS host-name check.
struct KmqttServerEntry {
  std::string host;
  std::string port;
  std::string name;
};

// Parses the texts in order into entries: a text without ':' is skipped; a host with a letter is
// resolved to its first IPv4 address ("hostname %s parse failed" when it has none); a port part of
// more than 5 characters is skipped ("parse port failed, port is %s"). Skipped texts leave no gap.
std::vector<KmqttServerEntry> KMQTT_parseServerList(const char* const* servers, int count);

// Dotted IPv4 of 1..15 characters, three dots, not starting or ending with one, every group at most
// 255 (an empty group counts as 0). Logs "illegal host ip" when it is not.
bool KmqttCheckHost(const std::string& host);
// 1..5 digits, at most 65535. Logs "iillegal host port" for a non-digit, else "illegal host port".
bool KmqttCheckPort(const std::string& port);
