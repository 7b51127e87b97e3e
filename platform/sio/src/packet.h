#pragma once
// Engine.IO 4 frames and socket.io 5 packets as text (no binary attachments).
#include <cstdint>
#include <string>
#include <string_view>

#include "sio/message.h"

namespace sio {
namespace detail {

// Engine.IO packet types (first character of a WebSocket text frame).
enum class eio_type : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

// The server's open packet.
struct eio_handshake {
  std::string sid;
  int64_t ping_interval_ms = 25000;
  int64_t ping_timeout_ms = 20000;
  int64_t max_payload = 0;
};

// Reads the JSON after the open packet's type character.
bool decode_handshake(std::string_view json, eio_handshake* out, std::string* error);

enum class packet_type {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct packet {
  packet_type type = packet_type::event;
  std::string nsp = "/";
  int64_t id = -1;   // acknowledgement id; -1 when the packet has none
  message_ptr data;  // nullptr when the packet carries no data
};

// Decodes a socket.io packet (the text after the Engine.IO message type '4').
// Refuses binary packets, malformed namespaces and ids, bad JSON and data of the wrong shape for the type:
// CONNECT carries an object or nothing, DISCONNECT nothing, EVENT an array starting with a string name,
// ACK an array and an id, CONNECT_ERROR an object or a string.
bool decode_packet(std::string_view text, packet* out, std::string* error);

// Encodes a packet without the Engine.IO type character.
std::string encode_packet(const packet& p);

// A namespace we can put on the wire: "/" followed by printable characters other than ','.
bool valid_namespace(const std::string& nsp);

}  // namespace detail
}  // namespace sio
