/*
 * Receives a remote audio channel and has the connection play it on the chosen output device. The
 * first successful add, a new ssrc and a device change lead to startPlayOut, which fetches the
 * current connection from the stream and requests playout there. The result returns asynchronously
 * through the stream's onOpenAudioPlay, provided both the track and the stream still exist.
 * Starting and stopping otherwise only count the calls and switch the track's direction.
 */
#include "track/AudioTrack.h"

#include <memory>

#include "base/random_helpers.h"
#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

constexpr MediaTrack::Registration AudioTrack::kRegistration;

AudioTrack::AudioTrack(const std::string& userId, const std::string& channelId, BaseStream* stream)
    : MediaTrack(userId, channelId, stream), m_trackId(createRandomUuidString()) {
  m_mediaType = kMediaChannelAudio;
}

AudioTrack::~AudioTrack() = default;

void AudioTrack::addTrack() {
  // addWith returns false for a track already added and when there is no connection, so repeated
  // adds do not reopen the device.
  if (addWith(kRegistration)) startPlayOut();
}

void AudioTrack::removeTrack() { removeWith(kRegistration); }

void AudioTrack::enableTrack(bool enable) { enableWith(kRegistration, enable); }

int32_t AudioTrack::startTrack() {
  ++m_subCount;
  // The add must come first, since enableWith only records the wish while the track is not
  // registered.
  addTrack();
  enableTrack(true);
  return 0;
}

int32_t AudioTrack::stopTrack() {
  ++m_unsubCount;
  // The track stays registered and only its direction becomes inactive, so a later startTrack
  // enables it again without a second add.
  enableTrack(false);
  return 0;
}

// This is the random id made in the constructor, not the channel id that the base class returns;
// the connection still knows the track by its channel id.
std::string AudioTrack::getTrackId() { return m_trackId; }

int32_t AudioTrack::getSubCount() { return m_subCount; }

int32_t AudioTrack::getUnsubCount() { return m_unsubCount; }

void AudioTrack::setSsrc(uint32_t ssrc) {
  // Stored before playout is requested; the connection itself is given m_ssrc by addWith, when the
  // track is registered.
  m_ssrc = ssrc;
  startPlayOut();
}

void AudioTrack::keepDevice(const std::string& name, uint64_t index) {
  m_deviceName = name;
  m_deviceIndex = index;
}

void AudioTrack::setDeviceIndex(uint64_t index) {
  LOG_INFO("set audio playout by device index, userId=" << logtext::OutsideId(m_userId, 2) << ", channelId="
                                                        << logtext::OutsideId(m_channelId, 2)
                                                        << ", index=" << index);
  m_deviceIndex = index;
  startPlayOut();
}

void AudioTrack::setDeviceName(const std::string& name) {
  LOG_INFO("set audio playout by device name, userId=" << logtext::OutsideId(m_userId, 2)
                                                       << ", channelId=" << logtext::OutsideId(m_channelId, 2)
                                                       << ", name=" << name);
  m_deviceName = name;
  startPlayOut();
}

void AudioTrack::startPlayOut() {
  // A stream that does not play received audio ends the request here, but the device choice made
  // by the caller stays stored. A null stream passes this test and stops at the connection check.
  if (m_stream != nullptr && !m_stream->playsReceivedAudio()) return;
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_ERROR("start audio playout error, pc null, userId="
              << logtext::OutsideId(m_userId, 2) << ", channelId=" << logtext::OutsideId(m_channelId, 2)
              << ", name=" << m_deviceName << ", index=" << m_deviceIndex);
    return;
  }
  // The completion does nothing once the track is gone, and reports the device text of this
  // request.
  std::weak_ptr<MediaTrack> weak = weak_from_this();
  std::weak_ptr<BaseStream> stream;
  if (m_stream != nullptr) stream = m_stream->weak_from_this();
  const bool byName = !m_deviceName.empty();
  // The text matches the branch taken below: the name if there is one, otherwise the index in
  // decimal, such as "0" for the default m_deviceIndex.
  const std::string device = byName ? m_deviceName : std::to_string(m_deviceIndex);
  const std::string channelId = m_channelId;
  // Holding the track weakly lets it be destroyed while an open is pending; the lock keeps it
  // alive only while the report is delivered.
  auto done = [weak, stream, device, channelId](int code, const std::string&, int channels, int sampleRate) {
    auto track = weak.lock();
    if (!track) return;
    if (auto s = stream.lock()) s->onOpenAudioPlay(channelId, code, device, channels, sampleRate);
  };
  if (byName) {
    LOG_INFO("use audio playout by deviceName, userId=" << logtext::OutsideId(m_userId, 2) << ", channelId="
                                                        << logtext::OutsideId(m_channelId, 2)
                                                        << ", deviceName=" << m_deviceName);
    pc->StartAudioPlayoutByName(m_deviceName, done);
  } else {
    LOG_INFO("use audio playout by deviceIndex, userId=" << logtext::OutsideId(m_userId, 2) << ", channelId="
                                                         << logtext::OutsideId(m_channelId, 2)
                                                         << ", deviceIndex=" << m_deviceIndex);
    pc->StartAudioPlayoutByIndex(m_deviceIndex, done);
  }
}

}  // namespace strova
