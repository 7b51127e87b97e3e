#pragma once
// Records and result codes of the peer-connection interface: configuration, negotiation,
// tracks, data channels and ICE servers.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/nodrix_export.h"

namespace rtc {

// Results of the interface's int-returning operations. 0 is success; every failure is negative.
enum ResultCode : int {
  kRtcOk = 0,
  kRtcErrorInvalidArgument = -1,  // null pointer, empty label, bad value
  kRtcErrorInvalidState = -2,     // wrong moment: not connected, no local description yet, ...
  kRtcErrorParse = -3,            // a session description or candidate that does not parse
  kRtcErrorNoChannel = -4,        // no data channel with that label
  kRtcErrorBufferFull = -5,       // the send buffer is over its hard limit; try again later
  kRtcErrorClosed = -6,           // the connection was closed
  kRtcErrorIo = -7,               // a socket or device operation failed
  kRtcErrorDeviceLost = -8,       // an open capture or playout device went away
  kRtcErrorNotAvailable = -100,   // the operation exists but this build does not provide it yet
};

// Connection states reported through PeerConnectionObserver::OnConnectionStateChange.
enum ConnectionState : int {
  kConnectionNew = 0,
  kConnectionConnecting = 1,
  kConnectionConnected = 2,
  kConnectionDisconnected = 3,
  kConnectionFailed = 4,
};

// An offer or answer: type is "offer" or "answer"; sdp is the description text.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// One codec the connection may use.
// kind: 0 audio, 1 video. codec: 0 H.264 (for audio: the audio codec), 1 H.265, 4 AV1,
// 5 retransmission ("apt" names the payload type it protects), 6 forward error correction.
struct CodecInfo {
  int kind = 0;
  uint8_t codec = 0;
  uint8_t payload_type = 0;
  uint8_t param = 0;  // audio: channel count; video: 1; FEC: the rate
  int clock_rate = 0;
  std::map<std::string, std::string> params;
};

// A local address the connection may use for its candidates.
struct TransportAddress {
  uint8_t type = 0;
  uint16_t port = 0;
  std::string ip;
};

// The local address in use, as reported by PeerConnectionObserver::OnLocalAddressChanged.
struct LocalAddress {
  int16_t type = 0;
  uint16_t port = 0;
  std::string ip;
};

// What a connection is created with. Values marked "kept" are stored and logged but do not
// change what the connection does.
struct Configuration {
  int log_severity = 3;  // 0 errors only, 1 warnings, 2 and 3 information, 4 and above debug
  std::string name;      // kept; appears in log lines
  std::vector<CodecInfo> codecs;
  std::vector<std::string> options;  // kept
  int network_type = 0;              // kept
  int setup_kind = 0;                // 0 none, 1 send set-up, 2 receive set-up
  int mtu = 1500;                    // largest datagram the connection sends, headers included
  uint8_t enable_nack = 1;           // kept
  int nack_history = 3;              // kept
  int reserved_6c = 0;               // kept
  int reserved_70 = 0;               // kept
  int reserved_74 = 1;               // kept
  std::string reserved_78;           // kept
  uint8_t reserved_98 = 1;           // kept
  uint8_t reserved_99 = 0;           // kept
  uint8_t reserved_9a = 1;           // kept
  uint8_t turn_enabled = 0;          // relay servers may be used (logged; relays are not used yet)
  uint8_t external_bitrate = 0;      // kept
  uint8_t reserved_9d = 1;           // kept
  int send_threshold_kb = 64;        // send-buffer level that raises OnDataChannelSendThreshold
  int reserved_a4 = 0;               // kept
  uint8_t encoder_choice = 0;        // kept (0 default, 1 hardware, 2 software)
  uint8_t decoder_choice = 0;        // kept (0 default, 1 hardware, 2 software)
  uint8_t reserved_aa = 1;           // kept
  int connect_timeout_ms = 10000;    // a connection check that has not succeeded by then fails
  std::vector<TransportAddress> transport_addresses;  // local addresses to offer; empty = all
  uint16_t min_port = 0;             // sockets are bound inside [min_port, max_port];
  uint16_t max_port = 0;             // 0 and 0 let the system choose
  uint8_t use_ping_test = 0;         // kept
};

// A media track registered with the connection.
// kind: 0 audio, 1 video. In OnTrack the record describes a remote track.
struct TrackInfo {
  std::string track_id;
  uint32_t ssrc = 0;
  int kind = 0;
  std::string group;  // "webrtc_group"
};

// Track directions for SetTrackDirection.
enum TrackDirection : int {
  kTrackSend = 1,
  kTrackReceive = 2,
  kTrackInactive = 3,
};

// How a data channel is created. ordered and reliable are both 1 for a reliable channel.
// A channel that is not reliable retransmits a message at most max_retrans_times times and not
// after max_expired_ms from its first transmission; a negative value leaves that limit unset,
// and a message with neither limit is sent once.
struct DataChannelInit {
  uint8_t ordered = 1;
  uint8_t reliable = 1;
  int32_t max_retrans_times = -1;
  int32_t max_expired_ms = -1;
};

// Per-message limits for SendData on a channel that is not reliable; a negative value takes the
// channel's own limit.
struct SendDataOptions {
  int32_t max_retrans_times = -1;
  int32_t max_expired_ms = -1;
};

// One ICE server: scheme "stun", "stuns", "turn" or "turns"; protocol "udp" or "tcp".
struct IceServerInfo {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string credential;
  std::string protocol;
};

// The kind of candidate in use, reported through the SetIceServers type callback.
enum class IceType : char {
  kHost = 'h',
  kServerReflexive = 's',
  kPeerReflexive = 'p',
  kRelay = 'r',
};

// An address the application knows for its own host from outside; offered as an extra candidate.
struct ExtCandidateAddr {
  std::string ip;
  uint16_t port = 0;
};

// Log hook: (level text, source file, line, function, object pointer, message).
// Level texts: "Debug", "Info", "Warning", "Error", "Fatal" and "Event".
using LogDelegate = void (*)(const char* level, const char* file, int line, const char* func,
                             void* object, const char* message);

}  // namespace rtc
