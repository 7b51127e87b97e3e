/*
 * Keeps the chosen screen index and asks the connection to capture that screen under the track's
 * ssrc. Every path ends in startDesktopCapture, which does nothing but log while no peer
 * connection exists, so an index chosen early is kept and used by a later addTrack.
 */
#include "track/VideoScreenTrack.h"

#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

VideoScreenTrack::VideoScreenTrack(const std::string& userId, const std::string& channelId,
                                   BaseStream* stream)
    : VideoSendTrack(kMediaChannelScreen, userId, channelId, stream) {}

VideoScreenTrack::~VideoScreenTrack() = default;

void VideoScreenTrack::addTrack() {
  LOG_INFO("begin!");
  // The base class registers the track and pushes its settings before the capture is requested.
  VideoSendTrack::addTrack();
  startDesktopCapture();
}

void VideoScreenTrack::setDeviceIndex(uint64_t index) {
  m_deviceIndex = static_cast<int64_t>(index);
  startDesktopCapture();
}

void VideoScreenTrack::sendExternalVideoSync(VideoFrame&) {}

void VideoScreenTrack::sendExternalPacketSync(const MediaPacket&) {}

void VideoScreenTrack::setPushParam(const PushParam& param) {
  // The base class stores the checked parameters first, so the restarted capture follows the new
  // encoder configuration.
  VideoSendTrack::setPushParam(param);
  startDesktopCapture();
}

void VideoScreenTrack::startDesktopCapture() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_WARN("start desktop capture failed, peerconnection null, channelId="
             << logtext::OutsideId(m_channelId) << ", ssrc=" << m_ssrc << ", deviceName=" << m_deviceName
             << ", deviceIndex=" << m_deviceIndex);
    return;
  }
  LOG_INFO("start desktop capture, channelId=" << logtext::OutsideId(m_channelId) << ", ssrc=" << m_ssrc
                                               << ", deviceIndex=" << m_deviceIndex);
  pc->StartDesktopCapture(m_ssrc, static_cast<uint64_t>(m_deviceIndex));
}

}  // namespace strova
