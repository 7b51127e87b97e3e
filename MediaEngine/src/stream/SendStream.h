#pragma once
// The stream that publishes local media: it owns the local media channels and their tracks,
// configures the send side of the connection, carries raw and encoded media from the tracks
// and the application into the connection, measures the interval between captured frames, and
// applies per-channel bitrate and push parameters. Subclasses supply destroyMediaChannel and
// doReconnect.
#include <atomic>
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

  // --- BaseStream ---
  void setUserId(const std::string& userId) override;
  void onCaptureFrame(const std::string& channelId, const VideoFrame& frame) override;
  void sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame) override;
  void sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame) override;
  void sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& packet) override;
  void setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) override;
  void fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) override;
  void setupSendPeerConnection(rtc::Configuration& config, bool sendSide) override;
  int OnSsrcFrameStat(uint32_t ssrc, const rtc::VideoFrame* frame) override;

  // --- channels (on the engine's loop) ---
  virtual int createMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                                 uint64_t deviceIndex);
  // The publishing and peer-to-peer streams remove a channel their own way; here: -1.
  virtual int destroyMediaChannel(const std::string& channelId) { return -1; }
  virtual void recoveryIfNeed() {}

  // --- media from the application (any thread) ---
  void sendAudioBuffer(const AudioFrame& frame, const std::string& channelId);
  // The track rewrites the frame's timestamp to its RTP millisecond value when it takes it.
  void sendVideoBuffer(VideoFrame& frame, const std::string& channelId);
  int sendMediaPacket(const MediaPacket& packet, const std::string& channelId);

  // --- per-channel settings; the work is posted to the engine's loop ---
  int setLocalBitrate(const std::string& channelId, int bitrate);
  int setPushParam(const std::string& channelId, const PushParam& param);
  void useExtBitrate(bool use);

  // Average captured-frame interval of a channel since the last call, in ms; 0 without two frames.
  uint32_t takeFrameInterval(const std::string& channelId);
  int codecWord() const { return m_codecWord; }
  const std::string& sessionId() const { return m_sessionId; }

 protected:
  // The channel's track while the stream is connected and has a connection (taken under the
  // stream mutex).
  std::shared_ptr<MediaTrack> connectedTrack(const std::string& channelId);

  struct FrameInterval {
    uint32_t sum = 0;
    int64_t last = 0;
    uint32_t count = 0;
  };

  bool m_codecReported = false;
  std::atomic<bool> m_use_ext_bitrate{false};  // set by the application, read when a connection is built
  std::map<std::string, FrameInterval> m_frameIntervals;  // guarded by m_ssrcMutex
  std::string m_sessionId;
  int m_codecWord = 0;
};

}  // namespace strova
