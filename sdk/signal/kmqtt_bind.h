#pragma once
// The local bind list of the MQTT client: outgoing connections of the MQTT library to the broker
// leave from a listed local IPv4 address and port, one entry per connection attempt in turn.
//
// The MQTT library is linked from a copy of its static archive whose calls to connect() are
// renamed to kmqtt_bound_connect (see cmake/deps.cmake), so only the library's own sockets come
// through here; every other connect() of the process is untouched.
#include <cstdint>
#include <string>
#include <vector>

// One entry: an address to bind to (none for an entry that is connected unbound) and its port.
struct KmqttBindEntry {
  bool has_address = false;
  std::string address;
  uint16_t port = 0;
};

// Builds the list from count parallel entries: entry i takes the i-th address and the low 16 bits
// of the i-th port when that address is given and longer than 6 characters, and stays empty (no
// address, port 0) otherwise. No addresses or count <= 0 give no list; no ports count as port 0.
std::vector<KmqttBindEntry> KmqttMakeBindList(const char* const* addresses, const int* ports, int count);

// Makes the library's connections to server_ip:server_port (dotted IPv4) take the list's entries
// in turn, starting with entry 0 and wrapping at its end. An empty list binds nothing.
void KmqttBindArm(const std::string& server_ip, const std::string& server_port,
                  std::vector<KmqttBindEntry> list);
// Forgets the list: later connections are not bound.
void KmqttBindDisarm();
