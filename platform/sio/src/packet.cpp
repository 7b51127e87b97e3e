/*
 * Turns the text of Engine.IO open packets and socket.io packets into structs, and packets back
 * into text. The JSON part is left to message::from_json and to_json. The decoders check
 * everything before they fill *out, so on failure it is unchanged and the reason goes to *error if
 * the caller gave one.
 */
#include "packet.h"

#include "json_depth.h"

namespace sio {
namespace detail {
namespace {

// The largest id, 999999999999999, is below 2^53. The limit also keeps std::stoll in decode_packet
// from throwing on overflow.
constexpr size_t kMaxIdDigits = 15;  // ids stay exact in a JavaScript number

// Returns false so that a decoder can report and leave in one statement.
bool set_error(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

}  // namespace

bool decode_handshake(std::string_view json, eio_handshake* out, std::string* error) {
  std::string why;
  message_ptr m = message::from_json(json, &why, 8);
  if (!m) return set_error(error, "open packet is not JSON: " + why);
  if (!m->is_object()) return set_error(error, "open packet is not an object");
  message_ptr sid = m->get("sid");
  message_ptr interval = m->get("pingInterval");
  message_ptr timeout = m->get("pingTimeout");
  if (!sid || !sid->is_string()) return set_error(error, "open packet without sid");
  // Both times are needed as integers from 1 to 3600000 ms, one hour.
  if (!interval || !interval->is_int() || interval->get_int() <= 0 || interval->get_int() > 3600000 ||
      !timeout || !timeout->is_int() || timeout->get_int() <= 0 || timeout->get_int() > 3600000) {
    return set_error(error, "open packet without valid pingInterval/pingTimeout");
  }
  out->sid = sid->get_string();
  out->ping_interval_ms = interval->get_int();
  out->ping_timeout_ms = timeout->get_int();
  message_ptr max_payload = m->get("maxPayload");
  // get_int gives 0 for any other kind, so a maxPayload that is absent or no integer ends up as 0.
  out->max_payload = max_payload ? max_payload->get_int() : 0;
  return true;
}

bool valid_namespace(const std::string& nsp) {
  if (nsp.empty() || nsp[0] != '/') return false;
  for (unsigned char c : nsp) {
    // A comma would end the namespace early in the packet text. Bytes from 0x80 up pass, as c is
    // unsigned.
    if (c < 0x20 || c == 0x7F || c == ',') return false;
  }
  return true;
}

// Reads the parts in wire order: type digit, namespace, id, JSON. In 2/chat,12["msg"] the comma is
// at 6, so nsp is "/chat", the id is read from 7 and the JSON from 9.
bool decode_packet(std::string_view text, packet* out, std::string* error) {
  if (text.empty()) return set_error(error, "empty packet");
  char t = text[0];
  if (t < '0' || t > '6') return set_error(error, std::string("unknown packet type '") + t + "'");
  packet p;
  p.type = static_cast<packet_type>(t - '0');
  if (p.type == packet_type::binary_event || p.type == packet_type::binary_ack) {
    return set_error(error, "binary packets are not supported");
  }
  size_t i = 1;
  // Without a leading '/', nsp keeps its default "/". Without a comma the namespace takes the rest
  // of the text, so no id or data follows.
  if (i < text.size() && text[i] == '/') {
    size_t comma = text.find(',', i);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp = std::string(text.substr(i, end - i));
    if (!valid_namespace(p.nsp)) return set_error(error, "bad namespace");
    i = comma == std::string_view::npos ? end : comma + 1;
  }
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i > digits) {
    if (i - digits > kMaxIdDigits) return set_error(error, "acknowledgement id too long");
    p.id = std::stoll(std::string(text.substr(digits, i - digits)));
  }
  if (i < text.size()) {
    std::string why;
    p.data = message::from_json(text.substr(i), &why, jsondepth::kMaxJsonDepth);
    if (!p.data) return set_error(error, "bad JSON: " + why);
  }
  switch (p.type) {
    case packet_type::connect:
      if (p.data && !p.data->is_object()) return set_error(error, "CONNECT data is not an object");
      break;
    case packet_type::disconnect:
      if (p.data) return set_error(error, "DISCONNECT carries data");
      break;
    case packet_type::event:
      // The size test must come before at(0), which returns nullptr for an empty array.
      if (!p.data || !p.data->is_array() || p.data->size() == 0 || !p.data->at(0)->is_string()) {
        return set_error(error, "EVENT data is not an array starting with a name");
      }
      break;
    case packet_type::ack:
      if (!p.data || !p.data->is_array()) return set_error(error, "ACK data is not an array");
      if (p.id < 0) return set_error(error, "ACK without id");
      break;
    case packet_type::connect_error:
      if (!p.data || !(p.data->is_object() || p.data->is_string())) {
        return set_error(error, "CONNECT_ERROR data is neither an object nor a text");
      }
      break;
    default:
      break;
  }
  *out = std::move(p);
  return true;
}

// Leaves out the root namespace and a negative id. The comma follows any other namespace even when
// nothing comes after it, as in "1/chat,". Nothing is checked here, so nsp must already satisfy
// valid_namespace.
std::string encode_packet(const packet& p) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(p.type)));
  if (p.nsp != "/" && !p.nsp.empty()) {
    out += p.nsp;
    out += ',';
  }
  if (p.id >= 0) out += std::to_string(p.id);
  if (p.data) out += p.data->to_json();
  return out;
}

}  // namespace detail
}  // namespace sio
