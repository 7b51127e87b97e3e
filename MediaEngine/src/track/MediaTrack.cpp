/*
 * Holds what the concrete tracks share: identity, counters, default behaviour, and the steps that
 * register a track with the peer connection. A subclass describes itself in a Registration and
 * passes it to addWith, enableWith and removeWith, which pick the local or remote operation from
 * it. They fetch the connection from the stream on each call, and m_isAdded decides whether muting
 * and direction changes reach it. Two arithmetic helpers for timestamps and picture sizes follow
 * at the end.
 */
#include "track/MediaTrack.h"

#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

// Logs under the concrete class's name, so a line from a shared helper reads
// "AudioTrack::addTrack", for example.
#define TRACK_LOG(level, reg, op, expr) STROVA_LOG_AS(level, std::string((reg).className) + "::" op, expr)

namespace strova {

MediaTrack::MediaTrack(const std::string& userId, const std::string& channelId, BaseStream* stream)
    : m_userId(userId), m_channelId(channelId), m_stream(stream) {}

MediaTrack::~MediaTrack() = default;

rtc::PeerConnectionInterface* MediaTrack::getPeerConnection() const {
  return m_stream == nullptr ? nullptr : m_stream->getPeerConnection();
}

void MediaTrack::muteTrack(bool mute) {
  LOG_INFO("muteTrack channelId:" << logtext::OutsideId(m_channelId) << " mute:" << (mute ? 1 : 0));
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  // A mute requested before the track is added is not remembered; it has to be requested again
  // after the add.
  if (pc == nullptr || !m_isAdded) return;
  const int ret = mute ? pc->MuteTrack(m_channelId) : pc->UnmuteTrack(m_channelId);
  LOG_INFO("peerconnection Mute channelId:" << logtext::OutsideId(m_channelId) << ", ret=" << ret);
}

int32_t MediaTrack::getMediaChannelType() { return m_mediaType; }

void MediaTrack::enableTrack(bool enable) { m_enabled = enable; }

void MediaTrack::startPreview(void* window) { m_winId = window; }

void MediaTrack::stopPreview() { m_winId = nullptr; }

void MediaTrack::setDeviceName(const std::string&) {}

void MediaTrack::setDeviceIndex(uint64_t) {}

void MediaTrack::sendExternalVideoSync(VideoFrame&) {}

void MediaTrack::sendExternalAudioSync(const AudioFrame&) {}

void MediaTrack::sendExternalPacketSync(const MediaPacket&) {}

void MediaTrack::setUserId(const std::string& userId) {
  LOG_INFO("userId change, old=" << logtext::OutsideId(m_userId, 2)
                                 << ", new=" << logtext::OutsideId(userId, 2));
  // Only the stored id changes. The registration is keyed by the channel id, which is const, so it
  // needs no update.
  m_userId = userId;
}

void MediaTrack::setRenderParam(const RenderParam&) {}

std::string MediaTrack::getChannelId() { return m_channelId; }

std::string MediaTrack::getTrackId() { return m_channelId; }

std::string MediaTrack::getUserId() { return m_userId; }

void MediaTrack::increaseCounter() { ++m_pliCount; }

int32_t MediaTrack::getCounter() { return m_pliCount; }

int32_t MediaTrack::getPubCount() { return 0; }

int32_t MediaTrack::getUnpubCount() { return 0; }

int32_t MediaTrack::getSubCount() { return 0; }

int32_t MediaTrack::getUnsubCount() { return 0; }

bool MediaTrack::addWith(const Registration& reg) {
  TRACK_LOG(kLogInfo, reg, "addTrack", "begin!");
  // Guards against registering twice. The flag stays false when there is no connection, so a later
  // call can still add the track.
  if (m_isAdded) return false;
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    TRACK_LOG(kLogError, reg, "addTrack", "add track error, peerconnection null, channelId=" << m_channelId);
    return false;
  }
  // The connection always knows the track by its channel id.
  rtc::TrackInfo info{m_channelId, m_ssrc, reg.kind, "webrtc_group"};
  if (reg.local) {
    pc->AddLocalTracks({info});
  } else {
    pc->AddRemoteTrack(info);
  }
  m_isAdded = true;
  return true;
}

void MediaTrack::removeWith(const Registration& reg) {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) return;
  TRACK_LOG(kLogInfo, reg, "removeTrack",
            "remove track, userId=" << m_userId << ", channelId=" << m_channelId << ", ssrc=" << m_ssrc);
  if (reg.local) {
    pc->RemoveLocalTrack(m_channelId);
  } else {
    pc->RemoveRemoteTrack(m_channelId);
  }
  // Lets the next addWith register the track again.
  m_isAdded = false;
}

void MediaTrack::enableWith(const Registration& reg, bool enable) {
  TRACK_LOG(kLogInfo, reg, "enableTrack", "begin! enable: " << (enable ? 1 : 0));
  // Recorded before the checks, so m_enabled holds the last request even when no direction could
  // be set.
  m_enabled = enable;
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr || !m_isAdded) return;
  pc->SetTrackDirection(m_channelId, enable ? reg.onDirection : rtc::kTrackInactive);
  TRACK_LOG(kLogInfo, reg, "enableTrack", "end!");
}

uint32_t rtpMilliseconds(int64_t timestampMs) {
  // Dropping the high 32 bits is harmless, because the product below is taken modulo 2^32 anyway.
  // At 47721858 ms it is 4294967220 and the value comes back unchanged; at 47721859 it wraps to
  // 14, which divides to 0.
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(timestampMs));
  return static_cast<uint32_t>(low * 90u) / 90u;
}

int64_t i420Size(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  // Adding 1 before halving rounds odd sides up: 5 x 3 gives 15 + 2 * 3 * 2 = 27 bytes. The 64-bit
  // operands keep the product of two 32-bit sides from overflowing.
  return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace strova
