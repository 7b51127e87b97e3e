#pragma once
// The session library's own copy of one track's statistics entry from the media engine: every
// field in the engine's order and width, the texts copied into owned strings, so the record
// outlives the engine's callback and can be handed to other threads.
#include <cstdint>
#include <string>

struct RTCTrackStats;

struct MediaReport {
  std::string streamUserId;
  std::string userId;
  std::string trackId;
  int8_t isSend = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t bitrate = 0;  // bits per second
  int32_t rtt = 0;
  int64_t engineValue1 = 0;
  int64_t engineValue2 = 0;
  int32_t jitter = 0;
  int64_t frameCount = 0;
  int64_t lost = 0;  // loss rate as the engine reports it
  int64_t totalSendPkts = 0;
  int64_t engineValue3 = 0;
  uint32_t sendFrameInterval = 0;
  int32_t engineValue4 = 0;
  int32_t iframeCount = 0;
  int32_t joinSuccCount = 0;
  int32_t joinFailCount = 0;
  int32_t pubCount = 0;
  int32_t unpubCount = 0;
  int32_t leaveCount = 0;
  int32_t iceTimeoutCount = 0;
  int32_t subCount = 0;
  int32_t unsubCount = 0;
  int32_t keyFrameReqCount = 0;
  int64_t decodeCost = 0;
  uint64_t recvFrameInterval = 0;
  int64_t totalDelay = 0;
  int64_t renderCost = 0;
  uint32_t reserved1 = 0;
  int32_t engineValue5 = 0;
  int32_t nack = 0;
  uint64_t reserved2 = 0;
  uint64_t reserved3 = 0;
  int32_t stun = 0;
  int32_t engineValue6 = 0;
  std::string encoderName;
  std::string encoderPlatform;
  int32_t encoderState = 0;
  int8_t encoderHardware = 0;
  std::string decoderName;
  std::string decoderPlatform;
  int32_t decoderState = 0;  // below 0: the video decoder failed
  int8_t decoderHardware = 0;
  std::string rendererName;
  std::string rendererPlatform;
  int32_t rendererState = 0;  // below 0: the video renderer failed
  std::string audioEncoderName;
  std::string audioEncoderPlatform;
  int32_t audioEncoderState = 0;

  MediaReport() = default;
  // Copies one entry; null texts become empty.
  explicit MediaReport(const RTCTrackStats& stats);
};
