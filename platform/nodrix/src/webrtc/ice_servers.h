#pragma once
// ICE servers as GStreamer's ICE agent takes them: STUN and TURN addresses built into the URIs
// webrtcbin reads (credentials escaped, never logged), and how each is described in a log line.
#include <string>

#include "rtc/rtc_types.h"

namespace nodrix {

enum class IceServerKind { kStun, kTurn, kUnsupported };

IceServerKind KindOf(const rtc::IceServerInfo& server);

// "stun://host:port" for a STUN server, "turn(s)://user:pass@host:port?transport=udp|tcp" for a
// TURN server, with host replaced by ip (a resolved address) when ip is not empty. Empty when
// the record cannot be used (no host, port 0, unknown scheme or transport).
std::string ServerUri(const rtc::IceServerInfo& server, const std::string& ip);

// The server as a log line may show it: scheme, host, port and transport, and whether
// credentials were given, never what they are.
std::string DescribeServer(const rtc::IceServerInfo& server);

// Whether text is a dotted IPv4 address.
bool IsIPv4Literal(const std::string& text);

}  // namespace nodrix
