// Feeds one WebSocket text frame, as a server could send it, to the client's decoders: the first byte picks
// the Engine.IO packet type, the rest goes to the open-packet or the socket.io packet decoder. Whatever
// decodes must encode to a packet that decodes the same, and JSON must read back what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packet.h"
#include "sio/message.h"
#include "url.h"

using sio::detail::packet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string frame(reinterpret_cast<const char*>(data), size);
  if (frame.empty()) return 0;
  std::string error;
  std::string_view rest = std::string_view(frame).substr(1);
  switch (frame[0]) {
    case '0': {
      sio::detail::eio_handshake hs;
      sio::detail::decode_handshake(rest, &hs, &error);
      break;
    }
    case '4': {
      packet p;
      if (sio::detail::decode_packet(rest, &p, &error)) {
        std::string encoded = sio::detail::encode_packet(p);
        packet again;
        if (!sio::detail::decode_packet(encoded, &again, &error)) std::abort();
        if (again.type != p.type || again.nsp != p.nsp || again.id != p.id) std::abort();
        if ((again.data == nullptr) != (p.data == nullptr)) std::abort();
        if (p.data && again.data->to_json() != p.data->to_json()) std::abort();
      }
      break;
    }
    case 'u': {
      sio::detail::url_parts u;
      if (sio::detail::parse_url(std::string(rest), &u, &error)) {
        sio::detail::build_socket_uri(true, u, {{"k", std::string(rest)}}, "t");
      }
      break;
    }
    default: {
      sio::message_ptr m = sio::message::from_json(rest, &error);
      if (m) {
        std::string text = m->to_json();
        sio::message_ptr back = sio::message::from_json(text, &error, 1000);
        if (!back || back->to_json() != text) std::abort();
      }
      break;
    }
  }
  return 0;
}
