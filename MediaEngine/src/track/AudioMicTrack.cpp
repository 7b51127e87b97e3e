/*
 * Publishes a local audio channel whose samples come from a microphone opened by the peer
 * connection. Adding the track or choosing another device leads to startRecord, which asks the
 * stream for its current connection and requests recording there. The outcome comes back later
 * through the stream's onOpenAudioCapture. A device choice is stored before the request is made,
 * so one made without a connection is kept for the next addTrack.
 */
#include "track/AudioMicTrack.h"

#include <memory>

#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

AudioMicTrack::AudioMicTrack(const std::string& userId, const std::string& channelId, BaseStream* stream)
    : AudioSendTrack(userId, channelId, stream) {}

AudioMicTrack::~AudioMicTrack() = default;

void AudioMicTrack::addTrack() {
  // Registration goes first, and the open follows whatever its result: a repeated addTrack
  // requests the microphone again although the track is registered only once.
  AudioSendTrack::addTrack();
  startRecord();
}

void AudioMicTrack::setDeviceName(const std::string& name) {
  LOG_INFO("set audio record by device name, userId=" << logtext::OutsideId(m_userId, 2)
                                                      << ", channelId=" << logtext::OutsideId(m_channelId, 2)
                                                      << ", name=" << name);
  m_deviceName = name;
  startRecord();
}

void AudioMicTrack::keepDevice(const std::string& name, uint64_t index) {
  m_deviceName = name;
  m_deviceIndex = index;
}

void AudioMicTrack::setDeviceIndex(uint64_t index) {
  LOG_INFO("set audio record by device index, userId=" << logtext::OutsideId(m_userId, 2)
                                                       << ", channelId=" << logtext::OutsideId(m_channelId, 2)
                                                       << ", index=" << index);
  m_deviceIndex = index;
  startRecord();
}

void AudioMicTrack::sendExternalAudioSync(const AudioFrame&) {}

void AudioMicTrack::sendExternalPacketSync(const MediaPacket&) {}

// The track must already be owned by a shared_ptr, because shared_from_this throws
// std::bad_weak_ptr otherwise; a constructor must not call this.
void AudioMicTrack::startRecord() {
  rtc::PeerConnectionInterface* pc = getPeerConnection();
  if (pc == nullptr) {
    LOG_ERROR("start audio record error, pc null, userId="
              << logtext::OutsideId(m_userId, 2) << ", channelId=" << logtext::OutsideId(m_channelId, 2)
              << ", name=" << m_deviceName << ", index=" << m_deviceIndex);
    return;
  }
  // The completion may come on a connection thread after the track or the stream has gone: it
  // keeps the track, reaches the stream through a weak reference and reports the device text
  // of this request.
  auto self = shared_from_this();
  std::weak_ptr<BaseStream> stream;
  if (m_stream != nullptr) stream = m_stream->weak_from_this();
  // With an empty name and index 2 the request goes by index and the report carries "2"; with the
  // name set, the index is ignored.
  const bool byName = !m_deviceName.empty();
  const std::string device = byName ? m_deviceName : std::to_string(m_deviceIndex);
  const std::string channelId = m_channelId;
  // The captures are copies, so a later device change cannot alter what this completion reports.
  auto done = [self, stream, device, channelId](int code, const std::string&, int channels, int sampleRate) {
    if (auto s = stream.lock()) s->onOpenAudioCapture(channelId, code, device, channels, sampleRate);
  };
  if (byName) {
    LOG_INFO("start audio record by device name, userId=" << logtext::OutsideId(m_userId, 2) << ", channelId="
                                                          << logtext::OutsideId(m_channelId, 2)
                                                          << ", name=" << m_deviceName);
    pc->StartAudioRecordingByName(m_deviceName, done);
  } else {
    LOG_INFO("start audio record by device index, userId="
             << logtext::OutsideId(m_userId, 2) << ", channelId=" << logtext::OutsideId(m_channelId, 2)
             << ", index=" << m_deviceIndex);
    pc->StartAudioRecordingByIndex(m_deviceIndex, done);
  }
}

}  // namespace strova
