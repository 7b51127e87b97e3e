#pragma once
// Records and enumerations passed through the engine's exported interfaces.
// Pointers inside a record are borrowed: valid only during the call that carries the record.
#include <cstdint>

// Pixel format of a VideoFrame (value 4 is not used).
enum VideoFrameType : int32_t {
  kVideoFrameI420 = 0,
  kVideoFrameRGB24 = 1,
  kVideoFrameARGB = 2,
  kVideoFrameNV12 = 3,
  kVideoFrameMJPG = 5,
};

// One raw video picture; for the 4:2:0 formats the planes follow one another without gaps.
struct VideoFrame {
  uint8_t* data;
  int32_t width;
  int32_t height;
  int32_t type;        // VideoFrameType
  int64_t timestamp;   // ms; for a received frame the RTP timestamp / 90
  int64_t engineTime;  // passed on unchanged from the peer-connection engine
  int32_t length;      // bytes in data
};

// One block of PCM audio.
struct AudioFrame {
  uint8_t* data;
  int32_t length;
  int32_t channels;
  int32_t samplesPerSec;
  int64_t timestamp;  // ms
};

// Codec of an encoded frame as the observer receives it.
enum CodecType : int32_t {
  kCodecH264 = 0,
  kCodecH265 = 1,
  kCodecAV1 = 4,
  kCodecAudio = 5,
};

// One encoded frame.
struct MediaPacket {
  uint8_t* data;
  uint64_t size;
  bool keyFrame;
  int64_t timestamp;  // ms
  int64_t engineTime;
  int32_t codec;    // CodecType
  int64_t rtpTime;  // RTP timestamp / clock rate in kHz, 0 when absent
};

enum PeerState : int32_t {
  kPeerStateNew = 0,
  kPeerStateConnecting = 1,
  kPeerStateConnected = 2,
  kPeerStateDisconnected = 3,
  kPeerStateReconnecting = 4,
  kPeerStateFailed = 5,
};

enum MediaChannelType : int32_t {
  kMediaChannelAudio = 1,
  kMediaChannelVideo = 2,
  kMediaChannelScreen = 4,
};

// State of the room signalling connection.
enum MediaEngineState : int32_t {
  kMediaEngineConnecting = 1,
  kMediaEngineOpen = 2,
  kMediaEngineLost = 3,
  kMediaEngineReconnecting = 4,
  kMediaEngineFailed = 5,
};

enum P2PSessionEvent : int32_t {
  kP2PInvite = 0,
  kP2POffer = 1,
  kP2PAnswer = 2,
  kP2PCandidate = 3,  // part of the enumeration; engines report candidates through onIceCandidate
  kP2PDisconnect = 4,
};

// A capture or playout device that was opened.
struct DeviceInfo {
  const char* deviceName;
  int32_t width;
  int32_t height;
  int32_t channels;
  int32_t sampleRate;
};

// How a message, or a stream's data channel, is delivered.
struct DataChannelParam {
  bool reliable = true;
  int32_t max_retrans_times = -1;  // -1: not limited
  int32_t max_expired_ms = -1;     // -1: not limited
  bool allow_double_trans = true;
};

// One ICE server handed to IMediaEngine::SetIceServers: "scheme:host[:port][?query]".
struct IceServerConfig {
  const char* url;
  const char* username;    // read for "turn" and "turns" only
  const char* credential;  // read for "turn" and "turns" only
};

// Render parameters of one window (rotation code 0-3 for 0/90/180/270 degrees).
struct RenderParam {
  int32_t rotation;
  int32_t fillMode;
  int32_t mirrorType;
  int32_t super_resolution;
  int32_t light_level;
};

// A region of interest of the encoder.
struct RoiRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t qp;
};

// Encoder and render parameters of a video send channel.
struct PushParam {
  int32_t width;
  int32_t height;
  int32_t limitWidth;
  int32_t limitHeight;
  int32_t bitrate;  // kbps
  int32_t fps;
  int32_t codec;
  int32_t reserved1;
  int32_t reserved2;
  int32_t lowBitrate;
  int32_t videoProfile;
  bool useDma;
  bool useResolution;
  int32_t resolutionMinWidth;
  int32_t resolutionMinHeight;
  int32_t min_fps;
  int32_t rotation;
  int32_t fillmode;
  int32_t mirror;
  int32_t reserved3;
  int32_t reserved4;
  int32_t roiCount;
  RoiRect* roiRects;  // the caller's array of roiCount rectangles
};

// Statistics of one track.
struct RTCTrackStats {
  const char* streamUserId;
  const char* userId;
  const char* trackId;
  int8_t isSend;
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t bitrate;  // bits per second
  int32_t rtt;
  int64_t engineValue1;
  int64_t engineValue2;
  int32_t jitter;
  int64_t frameCount;
  int64_t lostRate;
  int64_t totalSendPkts;
  int64_t engineValue3;
  uint32_t sendFrameInterval;
  int32_t engineValue4;
  int32_t keyFrameCount;
  int32_t joinSuccCount;
  int32_t joinFailCount;
  int32_t pubCount;
  int32_t unpubCount;
  int32_t leaveCount;
  int32_t iceTimeoutCount;
  int32_t subCount;
  int32_t unsubCount;
  int32_t keyFrameRequestCount;
  int64_t decodeCost;
  uint64_t recvFrameInterval;
  int64_t totalDelay;
  int64_t renderCost;
  uint32_t reserved1;
  int32_t engineValue5;
  int32_t nackCount;
  uint64_t reserved2;
  uint64_t reserved3;
  int32_t stun;
  int32_t engineValue6;
  const char* videoEncoderName;
  const char* videoEncoderPlatform;
  int32_t videoEncoderState;
  int8_t hardwareVideoEncoder;
  const char* videoDecoderName;
  const char* videoDecoderPlatform;
  int32_t videoDecoderState;
  int8_t hardwareVideoDecoder;
  const char* videoRenderName;
  const char* videoRenderPlatform;
  int32_t videoRenderState;
  const char* audioEncoderName;
  const char* audioEncoderPlatform;
  int32_t audioEncoderState;
};

// At most 999 entries per report.
struct RTCStatistics {
  RTCTrackStats* stats;
  uint32_t count;
};

// Transport statistics of one stream.
struct NetworkStats {
  const char* userId;
  bool isPublish;
  const char* localIp;
  uint16_t localPort;
  const char* remoteIp;
  uint16_t remotePort;
  int64_t send;
  int64_t recv;
  float rtt;
  float loss;
};

// At most 10 entries per report.
struct NetworkStatsArray {
  NetworkStats* stats;
  uint32_t count;
};

// Data-channel counters of a stream.
struct DataChannelStats {
  const char* userId;
  uint32_t sendPacketNum;
  uint64_t sendBytes;
  uint32_t sendKbps;
  uint32_t sendFreq;
  uint32_t recvPacketNum;
  uint64_t recvBytes;
  uint32_t recvKbps;
  uint32_t recvFreq;
  uint32_t sendBlock;
  uint32_t sendFreqLimit;
};

// Scheduling information; declared by the interface, never filled by the engine.
struct SchedueInfo {
  const char* signalUrl;
  const char* turnServer;
  const char* mediaServer;
};
