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

// The bandwidth estimate a connection runs for what it sends (SetBitrateEstimateType). Every
// kind is bounded by the loss the far end's receiver reports show; the estimate sets the video
// encoders' target (never above their configured rate) and reaches OnBitrateEstimateChanged.
enum BitrateEstimateType : int {
  kEstimateStandard = 0,     // transport-cc where negotiated, else the far end's REMB, else loss only
  kEstimateTransportCc = 1,  // delay-based, from transport-wide feedback (loss only without it)
  kEstimateRemb = 2,         // the far end's REMB (loss only until one comes)
  kEstimateLossOnly = 3,     // receiver reports' fraction lost only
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

// What a connection is created with. A connection is a GStreamer webrtcbin (libnice ICE,
// DTLS-SRTP, SCTP data channels). Values marked "kept" are stored, logged and read back through
// rtc/connection_settings.h but do not change what the connection does; the reason is given.
struct Configuration {
  int log_severity = 3;  // 0 errors only, 1 warnings, 2 and 3 information, 4 and above debug
  std::string name;      // kept: appears in log lines
  // The offered payload types and their parameters (H.264, H.265, Opus); an entry of codec 6 of
  // kind 1 negotiates ULP FEC in RED with param as the FEC share in percent. Every video codec an
  // offer names gets a retransmission payload type (that of an rtx entry whose apt names it, when
  // free). AV1 entries are not offered: GStreamer 1.22 as Debian packages it has no AV1 RTP
  // payloader, and a connection whose video codecs name no H.264 or H.265 sends H.264 (payload
  // type 96).
  std::vector<CodecInfo> codecs;
  // "ice-transport-policy=relay" gathers relay candidates only; other options are kept.
  std::vector<std::string> options;
  int network_type = 0;     // kept: ICE chooses the path
  int setup_kind = 0;       // kept (0 none, 1 send set-up, 2 receive set-up): sections follow the tracks
  int mtu = 1500;           // largest datagram: RTP payloads are cut to mtu - 100 bytes (400..1400)
  uint8_t enable_nack = 1;  // 1: NACK feedback and RTX retransmission on every RTP section
  int nack_history = 3;     // seconds of sent packets kept for retransmission (1..10)
  // reserved_*: kept; the engine above passes them through with no role, so nothing reads them.
  int reserved_6c = 0;             // kept
  int reserved_70 = 0;             // kept
  int reserved_74 = 1;             // kept
  std::string reserved_78;         // kept
  uint8_t reserved_98 = 1;         // kept
  uint8_t reserved_99 = 0;         // kept
  uint8_t reserved_9a = 1;         // kept
  uint8_t turn_enabled = 0;        // 1: TURN servers of SetIceServers are used (0: only STUN ones)
  uint8_t external_bitrate = 0;    // kept: SetTrackBitrate sets an encoder's target either way
  uint8_t reserved_9d = 1;         // kept
  int send_threshold_kb = 64;      // data-channel buffered amount that raises OnDataChannelSendThreshold
  int reserved_a4 = 0;             // kept
  uint8_t encoder_choice = 0;      // kept (0 default, 1 hardware, 2 software): libavcodec's software encoders
  uint8_t decoder_choice = 0;      // kept (0 default, 1 hardware, 2 software): libavcodec's software decoders
  uint8_t reserved_aa = 1;         // kept
  int connect_timeout_ms = 10000;  // not connected (ICE and DTLS) by then: failed
  std::vector<TransportAddress> transport_addresses;  // local IPv4 addresses to gather on; empty = all
  uint16_t min_port = 0;      // the ICE agent's UDP ports lie inside [min_port, max_port];
  uint16_t max_port = 0;      // 0 and 0 let the system choose; a range with no free port fails creation
  uint8_t use_ping_test = 0;  // kept: ICE connectivity checks and keep-alives always run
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
// A channel that is not reliable has one SCTP partial-reliability policy: no retransmission after
// max_expired_ms from its first transmission when that is not negative, else at most
// max_retrans_times retransmissions (a message with neither limit is sent once).
struct DataChannelInit {
  uint8_t ordered = 1;
  uint8_t reliable = 1;
  int32_t max_retrans_times = -1;
  int32_t max_expired_ms = -1;
};

// Per-message limits for SendData: kept. GStreamer's data channels take their limits per channel
// (DataChannelInit) only, so every message goes with its channel's limits.
struct SendDataOptions {
  int32_t max_retrans_times = -1;
  int32_t max_expired_ms = -1;
};

// One ICE server: scheme "stun", "turn" or "turns" ("stuns" is not used: libnice has no STUN over
// TLS); protocol "udp" or "tcp" for TURN. Only the first STUN server is used (webrtcbin takes one).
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

// An address the application knows for its own host from outside; offered as a server-reflexive
// candidate of the first host candidate.
struct ExtCandidateAddr {
  std::string ip;
  uint16_t port = 0;
};

// Log hook: (level text, source file, line, function, object pointer, message).
// Level texts: "Debug", "Info", "Warning", "Error", "Fatal" and "Event".
using LogDelegate = void (*)(const char* level, const char* file, int line, const char* func, void* object,
                             const char* message);

}  // namespace rtc
