// The receiving stream's media: encoded frames become MediaPackets on a continuous per-ssrc
// timeline after the first key frame of each subscription, decoded pictures become VideoFrames,
// and the intervals between decoded pictures feed the statistics. No stream lock is held while
// the application is called.
#include <cstdlib>

#include "IMediaObserver.h"
#include "log/engine_log.h"
#include "stream/RemoteStream.h"
#include "stream/RtpTimeline.h"

namespace strova {
namespace {

constexpr int kVideoClockPerMs = 90;
constexpr int kAudioClockPerMs = 48;

}  // namespace

void RemoteStream::OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  const bool video = frame.kind == 1;
  // With external decoding the video buffer becomes ours and is freed when we are done.
  uint8_t* taken = nullptr;
  if (m_externalDecoder.load() && video) {
    taken = frame.data;
    frame.data = nullptr;
  }
  struct Release {
    uint8_t* data;
    ~Release() { std::free(data); }
  } release{taken};

  MediaPacket packet{};
  packet.data = taken != nullptr ? taken : frame.data;
  packet.size = static_cast<uint32_t>(frame.size);
  packet.keyFrame = frame.key_frame;
  packet.timestamp = frame.timestamp;
  packet.engineTime = frame.engine_time;
  packet.rtpTime = 0;
  int32_t type = video ? kMediaChannelVideo : kMediaChannelAudio;
  std::string channelId;
  bool firstPacket = false;
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(ssrc);
    if (it != m_ssrcInfos.end()) {
      SsrcInfo& info = it->second;
      channelId = info.channelId;
      type = info.kind;
      if (info.firstPacket) {
        if (video && !frame.key_frame) {
          LOG_INFO("skip receive ssrc:" << ssrc << " type:" << "video" << " count:" << info.frameCount
                                        << " timestamp:" << frame.timestamp << " rtp time:" << frame.rtp_timestamp);
          return;
        }
        info.firstPacket = false;
        firstPacket = true;
      }
      if (frame.rtp_timestamp != 0) {
        const int clock = video ? kVideoClockPerMs : kAudioClockPerMs;
        const int64_t other = video ? m_lastAudioTimestamp.load() : m_lastVideoTimestamp.load();
        const TimelineStep step = advanceTimeline(info, frame.rtp_timestamp, clock, other);
        if (step.rolledBack) {
          LOG_WARN("rtp time roll back last rtp time:" << step.lastRtp << " rtp time:" << frame.rtp_timestamp
                                                       << " ssrc:" << ssrc);
        }
        packet.timestamp = step.timestampMs;
        packet.rtpTime = step.rtpMs;
      }
      if (info.frameCount++ % 300 == 0) {
        LOG_INFO("receive ssrc:" << ssrc << " type:" << (type == kMediaChannelAudio ? "audio" : "video")
                                 << " count:" << info.frameCount << " timestamp:" << packet.timestamp
                                 << " rtp time:" << frame.rtp_timestamp);
      }
    }
  }
  if (channelId.empty()) {
    LOG_ERROR("trackId is empty, ssrc:" << ssrc);
    return;
  }
  const std::string user = userId();
  const auto channelType = static_cast<MediaChannelType>(type);
  // The flag was tested and cleared under the lock; the application hears of it outside.
  if (firstPacket) obs->onRemoteMediaChannelFirstPacket(user.c_str(), channelId.c_str(), channelType, userData);
  if (video) {
    m_lastVideoTimestamp = packet.timestamp;
    packet.codec = (frame.codec == 1 || frame.codec == 4) ? frame.codec : 0;
    obs->onRemoteEncodedVideo(user.c_str(), packet, channelId.c_str(), channelType, userData);
  } else {
    m_lastAudioTimestamp = packet.timestamp;
    packet.codec = 5;
    obs->onRemoteEncodedAudio(user.c_str(), packet, channelId.c_str(), channelType, userData);
  }
}

int RemoteStream::OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) {
  return deliverDecodedFrame(ssrc, frame, userId());
}

void RemoteStream::fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) {
  entry.isSend = 0;
  if (report.recvFps != 0) entry.fps = report.recvFps;
  if (const uint32_t average = takeRecvFrameInterval(report.trackId)) entry.recvFrameInterval = average;
}

}  // namespace strova
