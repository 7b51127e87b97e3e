#pragma once
// Texts the signal client derives for the service and the managers: the report header's version,
// event level names, the stream id of a session, and the gateway-information text.
#include <string>

// The SDK version as reports carry it: the first "<digit>.<digits>" in the text ("v2.4.0_r155" →
// "2.4"); a text of 2 characters or fewer, or one without a match, is returned whole.
std::string ReportVersionText(const std::string& version);

// "Trace", "Debug", "Info", "Warn", "Error" for 0..4; "Trace" for anything else.
const char* EventLevelName(int level);

// The decimal value of the session id's last character; 0 when it is not a digit or the id is empty.
int StreamIdFromSession(const std::string& session_id);

// The gateway's mode from its version text: last character 'p' → "server2", 's' → "server",
// anything else (and an empty text) → "p2p".
const char* SdkModeFromVersion(const std::string& version);

// The gateway-information text (cJSON formatted: "ret", "msg", "deviceID", "name", "type", "status",
// "streams", "timestamp", "version", "sdk_mode", "ability", each only when the reply has it) built
// from a 1015 reply; empty when the reply is not JSON or its "Code" is not the number 0.
std::string BuildGatewayInfo(const std::string& reply);

// The reply's "Ver" when its "Code" is the number 0 and "Ver" is a text; else empty.
std::string GatewayVersionFromReply(const std::string& reply);
