#pragma once
// The stream that publishes local media: it owns the local channels and their tracks, carries
// the application's raw and encoded media to the tracks and the tracks' media into the
// connection, and measures the interval between captured frames.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "stream/BaseStream.h"

namespace strova {

class SendStream : public BaseStream {
 public:
  SendStream(const std::string& userId, MediaEngine* engine);
  ~SendStream() override;

  // A track for a local channel: 0 when made or already there, -1 for an empty id, -2 for an
  // unknown type.
  virtual int createMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                                 uint64_t deviceIndex);

  // From the application's thread, to the channel's track while the stream is connected.
  void sendAudioBuffer(const AudioFrame& frame, const std::string& channelId);
  void sendVideoBuffer(VideoFrame& frame, const std::string& channelId);
  int sendMediaPacket(const MediaPacket& packet, const std::string& channelId);
  // Applies the record on the task queue; the rectangles are copied before this returns.
  int setPushParam(const std::string& channelId, const PushParam& param);

  // From the tracks, into the connection under the stream mutex.
  void onCaptureFrame(const std::string& channelId, const VideoFrame& frame) override;
  void sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame) override;
  void sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame) override;
  void sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame) override;

  // A captured frame of a track this stream sends (also the connection's hook).
  int OnSsrcFrameStat(uint32_t ssrc, const rtc::VideoFrame* frame) override;

  // Average captured-frame interval of a channel since the last call, in ms; 0 without two frames.
  uint32_t takeFrameInterval(const std::string& channelId);

 protected:
  struct FrameInterval {
    uint32_t sum = 0;
    int64_t last = 0;
    uint32_t count = 0;
  };
  // The channel's track while the stream is connected and has a connection.
  std::shared_ptr<MediaTrack> connectedTrack(const std::string& channelId);

  std::map<std::string, FrameInterval> m_frameIntervals;  // under m_ssrcMutex
  int m_codecWord = 0;
};

}  // namespace strova
