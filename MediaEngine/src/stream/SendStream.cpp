#include "stream/SendStream.h"

#include <vector>

#include "IMediaObserver.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "track/AudioMicTrack.h"
#include "track/AudioSendTrack.h"
#include "track/MediaTrack.h"
#include "track/VideoCameraTrack.h"
#include "track/VideoScreenTrack.h"
#include "track/VideoSendTrack.h"

namespace strova {

SendStream::SendStream(const std::string& userId, MediaEngine* engine) : BaseStream(userId, engine) {}

SendStream::~SendStream() {
  // The connection goes before this part's members: its threads call OnSsrcFrameStat.
  m_destroyed = true;
  deletePeerConnection();
}

int SendStream::createMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                                   uint64_t deviceIndex) {
  if (channelId.empty()) {
    LOG_ERROR("channelId is null");
    return -1;
  }
  if (findTrack(channelId)) return 0;
  LOG_INFO("create media channel, channelId=" << channelId << ", type=" << type << ", external="
                                              << (external ? 1 : 0) << ", deviceIndex=" << deviceIndex);
  std::shared_ptr<MediaTrack> track;
  switch (type) {
    case kMediaChannelAudio:
      if (external) {
        track = std::make_shared<AudioSendTrack>(m_userId, channelId, this);
      } else {
        track = std::make_shared<AudioMicTrack>(m_userId, channelId, this);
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
  if (m_engine == nullptr) {
    putTrack(channelId, track);  // a stream without an engine has no task queue to wait for
  } else {
    postToEngine([this, channelId, track] { putTrack(channelId, track); });
  }
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  SsrcInfo& info = m_ssrcInfos[track->ssrc()];
  info = SsrcInfo{};
  info.channelId = channelId;
  info.kind = type;
  return 0;
}

std::shared_ptr<MediaTrack> SendStream::connectedTrack(const std::string& channelId) {
  if (m_state != kPeerStateConnected) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_peerConnection) return nullptr;
  auto it = m_channels.find(channelId);
  return it == m_channels.end() ? nullptr : it->second;
}

void SendStream::sendAudioBuffer(const AudioFrame& frame, const std::string& channelId) {
  if (frame.data == nullptr || frame.length <= 0 || (frame.channels != 1 && frame.channels != 2) ||
      frame.samplesPerSec <= 0) {
    LOG_ERROR("invalidate data: " << (frame.data ? "set" : "null") << " length: " << frame.length
                                  << " channel: " << frame.channels << " samplesPerSec: " << frame.samplesPerSec);
    return;
  }
  if (auto track = connectedTrack(channelId)) track->sendExternalAudioSync(frame);
}

void SendStream::sendVideoBuffer(VideoFrame& frame, const std::string& channelId) {
  if (frame.data == nullptr || frame.width < 1 || frame.height < 1) {
    LOG_ERROR("invalidate data: " << static_cast<const void*>(frame.data) << " width: " << frame.width
                                  << " height: " << frame.height);
    return;
  }
  if (auto track = connectedTrack(channelId)) track->sendExternalVideoSync(frame);
}

int SendStream::sendMediaPacket(const MediaPacket& packet, const std::string& channelId) {
  if (auto track = connectedTrack(channelId)) track->sendExternalPacketSync(packet);
  return 0;
}

int SendStream::setPushParam(const std::string& channelId, const PushParam& param) {
  // The caller's rectangles are only valid during this call.
  auto rects = std::make_shared<std::vector<RoiRect>>();
  if (param.roiCount > 0 && param.roiRects != nullptr) {
    rects->assign(param.roiRects, param.roiRects + param.roiCount);
  }
  PushParam copy = param;
  copy.roiRects = nullptr;
  copy.roiCount = static_cast<int32_t>(rects->size());
  auto apply = [this, channelId, copy, rects]() mutable {
    auto track = findTrack(channelId);
    if (!track) {
      LOG_ERROR("can't find channelId:" << channelId);
      return;
    }
    auto video = std::dynamic_pointer_cast<VideoSendTrack>(track);
    if (!video) return;
    m_codecWord = copy.codec;
    copy.roiRects = rects->empty() ? nullptr : rects->data();
    video->setPushParam(copy);
  };
  if (m_engine == nullptr) {
    apply();
  } else {
    postToEngine(apply);
  }
  return 0;
}

void SendStream::onCaptureFrame(const std::string& channelId, const VideoFrame& frame) {
  if (m_engine == nullptr) return;
  IMediaObserver* observer = m_engine->getMediaObserver();
  if (observer == nullptr) return;
  observer->onCaptureVideoFrame(m_userId.c_str(), frame, channelId.c_str(), m_engine->getObserverUserData());
}

void SendStream::sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_peerConnection) m_peerConnection->SendVideoFrame(frame, ssrc);
}

void SendStream::sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_peerConnection) m_peerConnection->SendAudioFrame(frame, ssrc, 10);
}

void SendStream::sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_peerConnection) m_peerConnection->SendEncodedPacket(ssrc, frame);
}

int SendStream::OnSsrcFrameStat(uint32_t ssrc, const rtc::VideoFrame* frame) {
  if (frame == nullptr) return 0;
  std::string channelId;
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(ssrc);
    if (it != m_ssrcInfos.end()) {
      channelId = it->second.channelId;
      FrameInterval& entry = m_frameIntervals[channelId];
      if (entry.last != 0) {
        ++entry.count;
        entry.sum += static_cast<uint32_t>(frame->timestamp - entry.last);
      }
      entry.last = frame->timestamp;
    }
  }
  if (m_engine == nullptr || m_engine->getMediaObserver() == nullptr) return 0;
  VideoFrame report{};
  report.data = frame->data;
  report.width = frame->width;
  report.height = frame->height;
  report.type = kVideoFrameI420;
  report.timestamp = frame->timestamp;
  report.length = static_cast<int32_t>(i420Size(frame->width, frame->height));
  onCaptureFrame(channelId, report);
  return 0;
}

uint32_t SendStream::takeFrameInterval(const std::string& channelId) {
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  auto it = m_frameIntervals.find(channelId);
  if (it == m_frameIntervals.end() || it->second.count == 0) return 0;
  const uint32_t average = it->second.sum / it->second.count;
  it->second.sum = 0;
  it->second.count = 0;
  return average;
}

}  // namespace strova
