#pragma once
// The check of an application's gateway or device id before it goes into an MQTT topic ("kelo/"
// + id) and into the service's envelopes.
#include <cstddef>
#include <string>

// The service refuses an envelope target or source of 100 bytes or more.
constexpr size_t kMaxTopicIdBytes = 99;

// Empty when id may stand in a topic; else why it may not: more than kMaxTopicIdBytes bytes, a byte
// sequence that is not well-formed UTF-8, a control character (U+0000-U+001F, U+007F-U+009F), a
// Unicode non-character, or one of the topic's own characters '+', '#' and '/'. The empty id
// passes: it changes no topic level (an optional id of the configuration may be empty), and a
// gateway id is refused empty by RefusedGatewayId.
std::string TopicIdFault(const std::string& id);

// The gate for an id: false when it may be used; else true after a warning line
// "[CALL]<name>, param <param> refused: <why>, <param>=<the id, escaped and cut to 64 bytes>".
// The id is taken whole, a NUL in it included.
bool RefusedTopicId(const char* name, const char* param, const std::string& id);

// The export gate for a gateway id (gwid not null): RefusedTopicId, and the empty id is refused as
// well ("empty"): no gateway has it, and nothing may be sent or started for it.
bool RefusedGatewayId(const char* name, const char* gwid);
