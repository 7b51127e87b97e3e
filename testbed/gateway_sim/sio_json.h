#pragma once
// socket.io messages to and from JSON for the simulator's room connections.
#include <string>

#include "journal.h"
#include "sio/client.h"

namespace gateway {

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
