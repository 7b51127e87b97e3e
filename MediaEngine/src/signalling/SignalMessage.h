#pragma once
// Tolerant readers of the room's socket.io messages: a missing key or a value of another kind reads as
// 0 or empty text, never as a failure.
#include <cstdint>
#include <string>

#include "sio/message.h"

namespace strova {

// "code" and other integers: the low 32 bits of an integer value, else 0.
int32_t messageInt(const sio::message_ptr& object, const std::string& key);
// A text value, else empty text.
std::string messageText(const sio::message_ptr& object, const std::string& key);
// The object under key, or nullptr when absent or not an object.
sio::message_ptr messageObject(const sio::message_ptr& object, const std::string& key);
// {"code": code, "message": text}, the answer to a server event that asked for an acknowledgement.
sio::message_ptr ackObject(int code, const std::string& text);

}  // namespace strova
