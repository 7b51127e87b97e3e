#pragma once
// socket.io messages to and from JSON for the simulator's room connections.
#include <iostream>
#include <string>

#include "journal.h"
#include "json_depth.h"
#include "sio/client.h"

namespace gateway {

// JSON text from the operator (data channels, MQTT, the room), or a discarded value: text nested
// deeper than 64 levels is refused with a line, as the library refuses it, before nlohmann (whose
// printer recurses once per level) builds anything from it.
inline json ParseOutside(const std::string& text, const char* what) {
  if (!jsondepth::WithinDepth(text)) {
    std::cout << "gateway_sim: " << what << " nested deeper than " << jsondepth::kMaxJsonDepth
              << " levels, refused (" << text.size() << " bytes)" << std::endl;
    return json(json::value_t::discarded);
  }
  return json::parse(text, nullptr, false);
}

inline sio::message_ptr ToMessage(const json& value) { return sio::message::from_json(value.dump()); }

inline json ToJson(const sio::message_ptr& m) {
  if (!m) return json();
  json out = json::parse(m->to_json(), nullptr, false);
  return out.is_discarded() ? json() : out;
}

// obj[key] when it is a string, else "".
inline std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return std::string();
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace gateway
