/*
 * Keeps one track's figures as plain values that start at zero, false or empty, so a report can
 * exist before any statistics arrive. In peer-to-peer mode OnTrackStatistics builds one from an
 * engine entry and passes it on as the gateway's audio report or as the media report of a
 * connected slot.
 */
#pragma once
// One track's statistics as the manager keeps them: an owned copy of one engine statistics entry,
// texts included, so that it outlives the engine's report.
#include <cstdint>
#include <string>

#include "strova_types.h"

struct MediaReport {
  MediaReport() = default;
  // Explicit, so that an engine entry never turns into a report, with its string copies, without
  // the caller writing it out.
  explicit MediaReport(const RTCTrackStats& entry);

  std::string streamUserId;
  std::string userId;
  std::string trackId;
  // Tells a track sent from here from a received one; peer-to-peer mode makes no report from an
  // audio entry that is marked as sent.
  bool isSend = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t bitrate = 0;
  int32_t rtt = 0;
  int64_t engineValue1 = 0;
  int64_t engineValue2 = 0;
  int32_t jitter = 0;
  int64_t frameCount = 0;
  int64_t lostRate = 0;
  int64_t totalSendPkts = 0;
  int64_t engineValue3 = 0;
  uint32_t sendFrameInterval = 0;
  int32_t engineValue4 = 0;
  int32_t keyFrameCount = 0;
  int32_t joinSuccCount = 0;
  int32_t joinFailCount = 0;
  int32_t pubCount = 0;
  int32_t unpubCount = 0;
  int32_t leaveCount = 0;
  int32_t iceTimeoutCount = 0;
  int32_t subCount = 0;
  int32_t unsubCount = 0;
  int32_t keyFrameRequestCount = 0;
  int64_t decodeCost = 0;
  uint64_t recvFrameInterval = 0;
  int64_t totalDelay = 0;
  int64_t renderCost = 0;
  uint32_t reserved1 = 0;
  int32_t engineValue5 = 0;
  int32_t nackCount = 0;
  uint64_t reserved2 = 0;
  uint64_t reserved3 = 0;
  int32_t stun = 0;
  int32_t engineValue6 = 0;
  std::string videoEncoderName;
  std::string videoEncoderPlatform;
  int32_t videoEncoderState = 0;
  bool hardwareVideoEncoder = false;
  std::string videoDecoderName;
  std::string videoDecoderPlatform;
  int32_t videoDecoderState = 0;
  bool hardwareVideoDecoder = false;
  std::string videoRenderName;
  std::string videoRenderPlatform;
  int32_t videoRenderState = 0;
  std::string audioEncoderName;
  std::string audioEncoderPlatform;
  int32_t audioEncoderState = 0;
};
