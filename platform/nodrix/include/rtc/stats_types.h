#pragma once
// Statistics records that a connection reports through GetStats, GetTransportStats and
// GetDataChannelStats. Counters are taken from the connection's own traffic.
#include <cstdint>
#include <string>

namespace rtc {

// One media track (GetStats). bitrate in kbit/s; rtt in milliseconds; lostRate in percent.
struct TrackStatsRecord {
  std::string trackId;
  uint32_t ssrc = 0;
  int32_t bitrate = 0;
  uint8_t lostRate = 0;
  int32_t rtt = 0;
  int64_t totalSendPkts = 0;
  int32_t engineValue6 = 0;
  int64_t engineValue2 = 0;
  int64_t frameCount = 0;
  int64_t engineValue3 = 0;
  int32_t nackCount = 0;
  int32_t jitter = 0;
  int32_t sampleRate = 0;
  int32_t totalDelay = 0;
  int32_t audioLevel = 0;
  int32_t audioEnergy = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t captureFps = 0;
  int32_t sendFps = 0;
  int32_t recvFps = 0;
  int64_t engineValue1 = 0;
  int32_t keyFrameCount = 0;
  int32_t engineValue5 = 0;
  int32_t iceTimeoutCount = 0;
  int64_t decodeCost = 0;
  int32_t engineValue4 = 0;
  int64_t renderCost = 0;
  std::string videoEncoderName;
  std::string videoEncoderPlatform;
  int32_t videoEncoderState = 0;
  uint8_t hardwareVideoEncoder = 0;
  std::string videoDecoderName;
  std::string videoDecoderPlatform;
  int32_t videoDecoderState = 0;
  uint8_t hardwareVideoDecoder = 0;
  std::string videoRenderName;
  std::string videoRenderPlatform;
  int32_t videoRenderState = 0;
  std::string audioEncoderName;
  std::string audioEncoderPlatform;
  int32_t audioEncoderState = 0;
};

// One transport (GetTransportStats): bytes sent and received, round-trip time in milliseconds,
// loss as a fraction 0..1, and the candidate pair in use.
struct TransportStatsRecord {
  int64_t send = 0;
  int64_t recv = 0;
  float rtt = 0.0f;
  float loss = 0.0f;
  uint16_t localPort = 0;
  std::string localIp;
  uint16_t remotePort = 0;
  std::string remoteIp;
};

// Data-channel counters (GetDataChannelStats). Kbps and Freq (messages per second) are measured
// since the previous call; sendBlock counts sends refused because the send buffer was full.
struct DataChannelStatsRecord {
  uint32_t sendPacketNum = 0;
  uint64_t sendBytes = 0;
  uint32_t sendKbps = 0;
  uint32_t sendFreq = 0;
  uint32_t recvPacketNum = 0;
  uint64_t recvBytes = 0;
  uint32_t recvKbps = 0;
  uint32_t recvFreq = 0;
  uint32_t sendBlock = 0;
  uint32_t sendFreqLimit = 0;
};

}  // namespace rtc
