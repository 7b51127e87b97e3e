/*
 * Builds a media track for each outgoing channel and carries audio, video and encoded packets to
 * one sending peer connection. Application data is checked, matched to its channel's track and
 * dropped unless the connection is up; the ssrc-based send calls then hand frames to the
 * connection. Captured frames come in by ssrc, feed the interval averages that the statistics
 * take, and go on to the observer. Connection and channel lookups here use m_mutex, while ssrc
 * entries and frame intervals use m_ssrcMutex. Settings are posted to the engine, so their return
 * value does not tell whether they took effect.
 */
#include "stream/SendStream.h"

#include <vector>

#include "IMediaObserver.h"
#include "base/random_helpers.h"
#include "engine/EngineSettings.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "stream/CodecList.h"
#include "track/AudioMicTrack.h"
#include "track/AudioSendTrack.h"
#include "track/MediaTrack.h"
#include "track/VideoCameraTrack.h"
#include "track/VideoScreenTrack.h"
#include "track/VideoSendTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

SendStream::SendStream(const std::string& userId, MediaEngine* engine) : BaseStream(userId, engine) {}

// The connection goes before this part's members: its threads call OnSsrcFrameStat.
SendStream::~SendStream() { beginDestruction(); }

// --- channels -------------------------------------------------------------------------------

int SendStream::createMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                                   uint64_t deviceIndex) {
  // Returns -1 for an empty id, -2 for an unknown type, and 0 when the channel exists already or
  // its track was made.
  if (channelId.empty()) {
    LOG_ERROR("channelId is null");
    return -1;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The lock covers just this lookup; the track is built without it, and the store step takes it
    // again.
    if (m_channels.count(channelId) != 0) return 0;
  }
  LOG_INFO("create media channel, channelId=" << logtext::OutsideId(channelId) << ", type=" << type
                                              << ", external=" << (external ? 1 : 0)
                                              << ", deviceIndex=" << deviceIndex);
  std::shared_ptr<MediaTrack> track;
  switch (type) {
    case kMediaChannelAudio:
      if (external) {
        track = std::make_shared<AudioSendTrack>(m_userId, channelId, this);
      } else {
        auto mic = std::make_shared<AudioMicTrack>(m_userId, channelId, this);
        // A microphone chosen before the channel was made is the one it opens.
        if (m_engine != nullptr) {
          const MediaEngine::DeviceChoice chosen = m_engine->audioRecoderChoice();
          mic->keepDevice(chosen.name, static_cast<uint64_t>(chosen.index));
        }
        track = mic;
      }
      break;
    case kMediaChannelVideo:
    case kMediaChannelScreen:
      if (external) {
        track = std::make_shared<VideoSendTrack>(type, m_userId, channelId, this);
      } else if (type == kMediaChannelVideo) {
        track = std::make_shared<VideoCameraTrack>(m_userId, channelId, this);
      } else {
        track = std::make_shared<VideoScreenTrack>(m_userId, channelId, this);
      }
      break;
    default:
      LOG_ERROR("unknown MediaChannelType:" << type);
      return -2;
  }
  // The task holds its own reference to the track, which keeps it alive until the map takes it
  // over.
  auto store = [this, channelId, track] {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_channels.emplace(channelId, track);  // a channel made twice keeps its first track
  };
  if (m_engine == nullptr) {
    store();  // a stream without an engine has no task queue to wait for
  } else {
    postToEngine(store);
  }
  const std::string receiveName = getUserId();
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  // The entry is keyed by the track's ssrc, which is how OnSsrcFrameStat finds the channel of a
  // captured frame. It is reset first so that no timeline values remain from an earlier use of the
  // same ssrc.
  SsrcInfo& info = m_ssrcInfos[track->ssrc()];
  info = SsrcInfo{};
  setReceiveChannel(info, channelId, receiveName);
  info.kind = type;
  return 0;
}

// --- connection set-up ----------------------------------------------------------------------

void SendStream::setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) {
  // The common set-up must run first: it sets turn_enabled to 0, which would overwrite the value
  // chosen on the next line.
  setupSendPeerConnection(config, sendSide);
  config.turn_enabled = m_config.lumo_turn_mode == 1 ? 1 : 0;
  LOG_INFO("Send Stream use turn mode:" << m_config.lumo_turn_mode);
}

// Fills the sending configuration from m_codecWord: the bits from 4 up select the codec and the
// low four the encoder choice. With 0x21 the codec value is 2 and encoder_choice is 1; with 0x22
// the codec is the same but encoder_choice is 2. Each set-up gets a new session id.
void SendStream::setupSendPeerConnection(rtc::Configuration& config, bool) {
  m_sessionId = createRandomUuidString();
  LOG_INFO("codec type:" << (m_codecWord >> 4) << " m_sessionId:" << m_sessionId);
  const int codec = appendSendVideoCodecs(config.codecs, m_codecWord >> 4, g_upFecRate.load());
  config.setup_kind = 1;
  config.turn_enabled = 0;
  config.encoder_choice = (m_codecWord & 0xF) == 1 ? 1 : 2;
  if (m_use_ext_bitrate) {
    LOG_INFO("setupSendPeerConnection, use ext bitrate");
    config.external_bitrate = 1;
  }
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (!m_codecReported && obs != nullptr) {
    // The flag is set only once an observer is there, so a set-up without one leaves the report to
    // a later set-up.
    m_codecReported = true;
    obs->onUsedVideoCodec(m_userId.c_str(), static_cast<CodecType>(codec), m_codecWord & 0x7, userData);
  }
}

// --- media ----------------------------------------------------------------------------------

std::shared_ptr<MediaTrack> SendStream::connectedTrack(const std::string& channelId) {
  // Checked before the lock is taken, so frames that arrive while not connected are turned away
  // without waiting for m_mutex.
  if (m_state.load() != kPeerStateConnected) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_peerConnection) return nullptr;
  auto it = m_channels.find(channelId);
  // The caller gets a shared reference, so the track outlives its removal from the map while a
  // frame is being sent without the lock.
  return it == m_channels.end() ? nullptr : it->second;
}

void SendStream::sendAudioBuffer(const AudioFrame& frame, const std::string& channelId) {
  if (frame.data == nullptr || frame.length <= 0 || (frame.channels != 1 && frame.channels != 2) ||
      frame.samplesPerSec <= 0) {
    LOG_ERROR("invalidate data: " << static_cast<const void*>(frame.data) << " length: " << frame.length
                                  << " channel: " << frame.channels
                                  << " samplesPerSec: " << frame.samplesPerSec);
    return;
  }
  if (std::shared_ptr<MediaTrack> track = connectedTrack(channelId)) track->sendExternalAudioSync(frame);
}

void SendStream::sendVideoBuffer(VideoFrame& frame, const std::string& channelId) {
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
    LOG_ERROR("invalidate data: " << static_cast<const void*>(frame.data) << " width: " << frame.width
                                  << " height: " << frame.height);
    return;
  }
  if (std::shared_ptr<MediaTrack> track = connectedTrack(channelId)) track->sendExternalVideoSync(frame);
}

// The result is 0 also when no connected track is found and the packet is dropped.
int SendStream::sendMediaPacket(const MediaPacket& packet, const std::string& channelId) {
  if (std::shared_ptr<MediaTrack> track = connectedTrack(channelId)) track->sendExternalPacketSync(packet);
  return 0;
}

void SendStream::sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The lock stays held during the call, so code that takes m_mutex cannot replace the connection
  // in the middle of a send.
  if (m_peerConnection) m_peerConnection->SendAudioFrame(frame, ssrc, 10);
}

void SendStream::sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_peerConnection) m_peerConnection->SendVideoFrame(frame, ssrc);
}

void SendStream::sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& packet) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_peerConnection) m_peerConnection->SendEncodedPacket(ssrc, packet);
}

// --- captured frames and their intervals ----------------------------------------------------

int SendStream::OnSsrcFrameStat(uint32_t ssrc, const rtc::VideoFrame* frame) {
  if (m_destroyed.load() || frame == nullptr) return 0;
  std::string channelId;
  {
    // This lock ends before the observer is called, so application code does not run under
    // m_ssrcMutex.
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(ssrc);
    if (it != m_ssrcInfos.end()) {
      channelId = it->second.channelId;
      FrameInterval& interval = m_frameIntervals[channelId];
      // The first frame has no predecessor and only sets the starting point. Timestamps 1000, 1033
      // and 1067 give a count of 2 and a sum of 67, which takeFrameInterval averages to 33.
      if (interval.last != 0) {
        ++interval.count;
        interval.sum += static_cast<uint32_t>(frame->timestamp - interval.last);
      }
      interval.last = frame->timestamp;
    }
  }
  if (observer(nullptr) == nullptr) return 0;
  // The record points to the frame's own pixels; nothing is copied. For an unknown ssrc the
  // channel id stays empty and the frame is still reported.
  VideoFrame captured{};
  captured.data = frame->data;
  captured.width = frame->width;
  captured.height = frame->height;
  captured.type = kVideoFrameI420;
  captured.timestamp = frame->timestamp;
  captured.length = static_cast<int32_t>(i420Size(frame->width, frame->height));
  onCaptureFrame(channelId, captured);
  return 0;
}

void SendStream::onCaptureFrame(const std::string& channelId, const VideoFrame& frame) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  // The sender's own id: a peer-to-peer stream's getUserId names its peer.
  const std::string user = BaseStream::getUserId();
  obs->onCaptureVideoFrame(user.c_str(), frame, channelId.c_str(), userData);
}

void SendStream::fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) {
  entry.isSend = 1;
  // A zero rate or average means there is nothing new to report, so the entry keeps the value it
  // had.
  if (report.sendFps != 0) entry.fps = report.sendFps;
  if (const uint32_t average = takeFrameInterval(report.trackId)) entry.sendFrameInterval = average;
}

// Returns the average interval since the previous call and starts a new period. The result is 0
// when no interval was counted, which also avoids a division by zero.
uint32_t SendStream::takeFrameInterval(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  auto it = m_frameIntervals.find(channelId);
  if (it == m_frameIntervals.end() || it->second.count == 0) return 0;
  const uint32_t average = it->second.sum / it->second.count;
  // The last timestamp is kept, so the next frame's interval still counts from the frame before
  // it.
  it->second.sum = 0;
  it->second.count = 0;
  return average;
}

// --- settings -------------------------------------------------------------------------------

int SendStream::setLocalBitrate(const std::string& channelId, int bitrate) {
  postToEngine([this, channelId, bitrate] {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    if (!track) {
      LOG_ERROR("SetLocalBitrate, can't find channelId:" << logtext::OutsideId(channelId));
      return;
    }
    rtc::PeerConnectionInterface* connection = getPeerConnection();
    // The bitrate is set on the connection itself, so it has no effect for audio channels or
    // before a connection exists.
    if (track->getMediaChannelType() != kMediaChannelAudio && connection != nullptr) {
      connection->SetTrackBitrate(track->ssrc(), bitrate);
    }
  });
  return 0;
}

int SendStream::setPushParam(const std::string& channelId, const PushParam& param) {
  // The caller's rectangles are valid only during this call: the task gets its own copy.
  auto rects = std::make_shared<std::vector<RoiRect>>();
  // A positive count with a null pointer gives an empty list, and the copied count becomes 0 to
  // match.
  if (param.roiCount > 0 && param.roiRects != nullptr)
    rects->assign(param.roiRects, param.roiRects + param.roiCount);
  PushParam copy = param;
  copy.roiRects = nullptr;
  copy.roiCount = static_cast<int32_t>(rects->size());
  auto apply = [this, channelId, copy, rects]() mutable {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    if (!track) {
      LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
      return;
    }
    auto video = std::dynamic_pointer_cast<VideoSendTrack>(track);
    if (!video) return;  // audio channels have no push parameters
    // Connection set-up reads this word, so a new codec enters the codec list at the next set-up.
    // An audio or unknown channel has returned before this point and leaves it unchanged.
    m_codecWord = copy.codec;
    // The pointer leads into the vector the task shares, so it is sure to be valid only while the
    // task exists.
    copy.roiRects = rects->empty() ? nullptr : rects->data();
    video->setPushParam(copy);
  };
  // Without an engine there is no queue, and the parameters are applied before the call returns.
  if (m_engine == nullptr) {
    apply();
  } else {
    postToEngine(apply);
  }
  return 0;
}

void SendStream::useExtBitrate(bool use) {
  m_use_ext_bitrate = use;
  LOG_INFO("useExtBitrate, m_use_ext_bitrate=" << (use ? 1 : 0));
}

void SendStream::setUserId(const std::string& userId) {
  setOwnUserId(userId);
  // The stream's own id changes at once, while the tracks follow when the engine runs the task.
  postToEngine([this, userId] {
    for (auto& [id, track] : m_channels) track->setUserId(userId);
  });
}

}  // namespace strova
