// Received media, one implementation for the subscribing and the peer-to-peer stream: encoded
// frames become MediaPackets after the first key frame of each subscription, decoded pictures
// become VideoFrames, and the intervals between decoded pictures feed the statistics. Each frame
// goes along its ssrc's route (the far end and the channel, fixed when the channel was announced),
// so nothing is copied per frame; no stream lock is held while the application is called.
#include <cstdlib>

#include "IMediaObserver.h"
#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "stream/RtpTimeline.h"

namespace strova {
namespace {

// Ticks per millisecond of the 90 kHz video and 48 kHz audio RTP clocks; advanceTimeline is given
// the one that fits the frame's kind.
constexpr int kVideoClockPerMs = 90;
constexpr int kAudioClockPerMs = 48;

}  // namespace

// Builds a new route and swaps the pointer instead of editing the old one, because a frame in
// delivery may still hold the old route and the character pointers taken from it. The entry
// belongs to m_ssrcInfos, so m_ssrcMutex has to be held, as renewReceiveRoutes does.
void BaseStream::setReceiveChannel(SsrcInfo& info, const std::string& channelId,
                                   const std::string& receiveName) {
  info.channelId = channelId;
  info.route = std::make_shared<const ReceiveRoute>(ReceiveRoute{receiveName, channelId});
}

// Gives announced channels the stream's present user name. The name is read before m_ssrcMutex is
// taken, so getUserId does not run under that lock. Entries without a route are not announced yet
// and stay without one.
void BaseStream::renewReceiveRoutes() {
  const std::string name = getUserId();
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  for (auto& [ssrc, info] : m_ssrcInfos) {
    if (info.route && info.route->userId != name) setReceiveChannel(info, info.channelId, name);
  }
}

void BaseStream::receiveEncodedFrame(uint32_t ssrc, rtc::EncodedFrame& frame, ReceiveTimes times) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  const bool video = frame.kind == 1;
  const bool timeline = times == ReceiveTimes::kTimeline;
  // With external decoding the video buffer becomes ours and is freed when we are done.
  uint8_t* taken = nullptr;
  if (m_externalDecoder.load() && video) {
    taken = frame.data;
    frame.data = nullptr;
  }
  // Frees the taken buffer on each way out, including the early returns below; free(nullptr) does
  // nothing when no buffer was taken. The packet's data is therefore gone once this method
  // returns, and an observer that needs it longer must copy it.
  struct Release {
    uint8_t* data;
    ~Release() { std::free(data); }
  } release{taken};

  MediaPacket packet{};
  packet.data = taken != nullptr ? taken : frame.data;
  packet.size = static_cast<uint32_t>(frame.size);
  packet.keyFrame = frame.key_frame;
  packet.timestamp = frame.timestamp;
  packet.engineTime = timeline ? frame.engine_time : 0;
  packet.rtpTime = 0;
  int32_t type = video ? kMediaChannelVideo : kMediaChannelAudio;
  std::shared_ptr<const ReceiveRoute> route;
  bool firstPacket = false;
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(ssrc);
    if (it != m_ssrcInfos.end()) {
      SsrcInfo& info = it->second;
      // Stamps the entry with a rising use count, so a larger lastUse means a more recently used
      // ssrc.
      info.lastUse = ++m_ssrcUses;
      route = info.route;
      type = info.kind;
      // The flag stays set while video delta frames are dropped, so the wait goes on until a key
      // frame comes. Audio has no such wait: its first frame clears the flag.
      if (info.firstPacket) {
        if (video && !frame.key_frame) {
          if (timeline) {
            LOG_INFO("skip receive ssrc:" << ssrc << " type:"
                                          << "video"
                                          << " count:" << info.frameCount << " timestamp:" << frame.timestamp
                                          << " rtp time:" << frame.rtp_timestamp);
          }
          return;
        }
        info.firstPacket = false;
        firstPacket = true;
      }
      // A zero rtp_timestamp skips the timeline; the packet then keeps frame.timestamp and an
      // rtpTime of 0.
      if (timeline && frame.rtp_timestamp != 0) {
        const int clock = video ? kVideoClockPerMs : kAudioClockPerMs;
        // The last timestamp delivered for the other medium goes in as well: audio's for a video
        // frame, video's for an audio frame.
        const int64_t other = video ? m_lastAudioTimestamp.load() : m_lastVideoTimestamp.load();
        const TimelineStep step = advanceTimeline(info, frame.rtp_timestamp, clock, other);
        if (step.rolledBack) {
          LOG_WARN("rtp time roll back last rtp time:" << step.lastRtp << " rtp time:" << frame.rtp_timestamp
                                                       << " ssrc:" << ssrc);
        }
        packet.timestamp = step.timestampMs;
        packet.rtpTime = step.rtpMs;
      }
      // Logs one frame in 300. The test sees the count before the increment and the text prints it
      // after, so the lines show 1, 301, 601 and so on.
      if (timeline && info.frameCount++ % 300 == 0) {
        LOG_INFO("receive ssrc:" << ssrc << " type:" << (type == kMediaChannelAudio ? "audio" : "video")
                                 << " count:" << info.frameCount << " timestamp:" << packet.timestamp
                                 << " rtp time:" << frame.rtp_timestamp);
      }
    }
  }
  // Reached with no route when the ssrc is unknown or its channel has not been announced.
  if (!route || route->channelId.empty()) {
    LOG_ERROR("trackId is empty, ssrc:" << ssrc);
    return;
  }
  // These pointers stay valid without the lock because the local shared_ptr keeps the route alive,
  // even if renewReceiveRoutes replaces it meanwhile.
  const char* user = route->userId.c_str();
  const char* channel = route->channelId.c_str();
  const auto channelType = static_cast<MediaChannelType>(type);
  // The flag was tested and cleared under the lock; the application hears of it outside.
  if (firstPacket) obs->onRemoteMediaChannelFirstPacket(user, channel, channelType, userData);
  if (video) {
    if (timeline) m_lastVideoTimestamp = packet.timestamp;
    packet.codec = (frame.codec == 1 || frame.codec == 4) ? frame.codec : 0;
    obs->onRemoteEncodedVideo(user, packet, channel, channelType, userData);
  } else {
    if (timeline) m_lastAudioTimestamp = packet.timestamp;
    packet.codec = 5;
    obs->onRemoteEncodedAudio(user, packet, channel, channelType, userData);
  }
}

// Counts the picture's interval under the lock, then warns and calls the observer outside it. It
// returns 0 whether or not the picture was delivered.
int BaseStream::deliverDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) {
  std::shared_ptr<const ReceiveRoute> route;
  size_t uncounted = 0;
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(ssrc);
    if (it != m_ssrcInfos.end() && it->second.route && !it->second.route->channelId.empty()) {
      route = it->second.route;
      // Statistics are kept by channel and not by ssrc, so a channel that comes back under another
      // ssrc continues the same interval series.
      auto stat = m_recvFrameStats.find(route->channelId);
      // Channels beyond the limit (ssrcs renewed under new channel names) go uncounted.
      if (stat == m_recvFrameStats.end() && m_recvFrameStats.size() < kMaxFarEndTracks)
        stat = m_recvFrameStats.emplace(route->channelId, ReceivedFrameIntervals{}).first;
      if (stat == m_recvFrameStats.end()) {
        uncounted = ++m_uncountedFrames;
      } else {
        // A last of 0 means no earlier picture, so the first one only sets the mark. Pictures at
        // 1000, 1033 and 1068 give count 2 and sum 68, which takeRecvFrameInterval returns as 34.
        if (stat->second.last != 0) {
          ++stat->second.count;
          stat->second.sum += static_cast<uint32_t>(frame.time - stat->second.last);
        }
        stat->second.last = frame.time;
      }
    }
  }
  if (!route) {
    LOG_ERROR("trackId is empty, ssrc:" << ssrc);
    return 0;
  }
  if (uncounted > 0) {
    rtc::TrackInfo track;
    track.ssrc = ssrc;
    track.track_id = route->channelId;
    warnFarEndTracks("channel's frame intervals beyond the limit, not counted", track, uncounted);
  }
  void* userData = nullptr;
  if (IMediaObserver* obs = observer(&userData)) {
    VideoFrame out{};
    // The picture is not copied: out.data points into the decoder's frame, and the cast is there
    // only because VideoFrame holds a non-const pointer.
    out.data = const_cast<uint8_t*>(frame.data);
    out.width = frame.width;
    out.height = frame.height;
    out.type = frame.pixel_format == 3 ? 3 : 0;
    // Turns 90 kHz ticks into milliseconds: 90000 becomes 1000.
    out.timestamp = frame.rtp_timestamp / 90;
    out.engineTime = frame.engine_time;
    // Size of a 4:2:0 picture, three bytes for every two pixels: 640 x 480 gives 460800.
    out.length = static_cast<int32_t>(static_cast<uint32_t>(frame.width) *
                                      static_cast<uint32_t>(frame.height) * 3u / 2u);
    obs->onRemoteVideoFrame(route->userId.c_str(), out, route->channelId.c_str(), userData);
  }
  return 0;
}

// Returns the mean interval since the previous call, rounded down, and starts a new period. It
// gives 0 for an unknown channel or when no interval was completed. The last time is kept, so the
// first interval of the new period reaches back to the last picture of the old one.
uint32_t BaseStream::takeRecvFrameInterval(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  auto it = m_recvFrameStats.find(channelId);
  if (it == m_recvFrameStats.end() || it->second.count == 0) return 0;
  const uint32_t average = it->second.sum / it->second.count;
  it->second.sum = 0;
  it->second.count = 0;
  return average;
}

}  // namespace strova
