#pragma once
// The local video channel fed by the application: raw frames (I420, RGB24, ARGB, NV12, JPEG)
// paced to the channel's frame rate, or encoded H.264/H.265 access units whose picture size is
// read from their parameter sets. It also owns the channel's encoder configuration (the push
// parameters) and its local render settings. Camera and screen tracks build on it.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "track/MediaTrack.h"

namespace strova {

class VideoSendTrack : public MediaTrack {
 public:
  VideoSendTrack(int32_t mediaType, const std::string& userId, const std::string& channelId,
                 BaseStream* stream);
  ~VideoSendTrack() override;

  int32_t startTrack() override;
  int32_t stopTrack() override;
  void enableTrack(bool enable) override;
  void removeTrack() override;
  void addTrack() override;
  void startPreview(void* window) override;
  void stopPreview() override;
  // The frame's timestamp is rewritten to its RTP millisecond value when the frame is taken.
  void sendExternalVideoSync(VideoFrame& frame) override;
  void sendExternalPacketSync(const MediaPacket& packet) override;
  void setSsrc(uint32_t ssrc) override;
  void setRenderParam(const RenderParam& param) override;
  int32_t getPubCount() override;
  int32_t getUnpubCount() override;
  // The record's rectangles must be owned by the caller's record for the call.
  virtual void setPushParam(const PushParam& param);

  void updateVideoConfig();
  int updateVideoRender();

  // Read-only views for tests and statistics (task-queue thread).
  rtc::VideoEncodeConfig encodeConfig() const;
  const rtc::RemoteRenderParam& renderParam() const { return m_renderParam; }
  int convertWidth() const { return m_convertWidth; }
  int convertHeight() const { return m_convertHeight; }

 protected:
  static constexpr Registration kRegistration{"VideoSendTrack", 1, rtc::kTrackSend, true};

  // True when a raw frame stamped timestampMs may go now (pacing).
  bool takeFrame(int64_t timestampMs);
  // Makes m_convertBuffer fit a picture of that size.
  void fitConvertBuffer(int width, int height);
  // The SPS size of a key frame's access unit, into m_convertBuffer's size; false when absent.
  void readParameterSetSize(const uint8_t* data, size_t size, int codec, uint32_t ts32);
  void countStatistic(const char* label, uint32_t& count, int64_t& costMs, int64_t startMs);

  void* m_winId = nullptr;
  std::vector<uint8_t> m_convertBuffer;
  int m_convertWidth = 0;
  int m_convertHeight = 0;
  int m_width = 640;
  int m_height = 480;
  int m_limitWidth = 640;
  int m_limitHeight = 480;
  std::atomic<int> m_fps{15};
  int m_bitrate = 500;
  int m_lowBitrate = 300;
  int m_videoProfile = 2;
  bool m_useDma = true;
  bool m_useResolution = false;
  int m_resolutionMinWidth = 0;
  int m_resolutionMinHeight = 0;
  int m_minFps = 0;
  std::vector<rtc::RoiRect> m_roiRects;
  int m_encRotation = 0;
  int m_encFillMode = 1;
  int m_encMirror = 2;
  int m_reserved3 = 0;
  int m_reserved4 = 0;
  int64_t m_nextFrameTimeNs = 0;
  uint32_t m_jpegCount = 0;
  int64_t m_jpegCostMs = 0;
  uint32_t m_yuvCount = 0;
  int64_t m_yuvCostMs = 0;
  uint32_t m_pubCount = 0;
  uint32_t m_unpubCount = 0;
  rtc::RemoteRenderParam m_renderParam;
};

}  // namespace strova
