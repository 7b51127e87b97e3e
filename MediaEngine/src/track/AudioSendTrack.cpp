/*
 * Carries audio pushed by the application into the stream, either as raw PCM or as encoded
 * packets, under one ssrc drawn when the track is made. Both push methods check the input, wrap
 * the caller's buffer without copying it and hand it to the stream. Registration and direction go
 * through the shared helpers of MediaTrack.
 */
#include "track/AudioSendTrack.h"

#include <climits>
#include <vector>

#include "base/random_helpers.h"
#include "log/engine_log.h"
#include "stream/BaseStream.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

// The helpers take this constant by reference, which before C++17 requires a definition outside
// the class.
constexpr MediaTrack::Registration AudioSendTrack::kRegistration;

AudioSendTrack::AudioSendTrack(const std::string& userId, const std::string& channelId, BaseStream* stream)
    : MediaTrack(userId, channelId, stream) {
  m_mediaType = kMediaChannelAudio;
  m_ssrc = createRandomInt();
}

AudioSendTrack::~AudioSendTrack() = default;

void AudioSendTrack::addTrack() { addWith(kRegistration); }

void AudioSendTrack::removeTrack() { removeWith(kRegistration); }

void AudioSendTrack::enableTrack(bool enable) { enableWith(kRegistration, enable); }

int32_t AudioSendTrack::startTrack() {
  ++m_pubCount;
  // Adding must precede enabling: enableWith sets no direction on a track that is not added.
  addTrack();
  enableTrack(true);
  return 0;
}

int32_t AudioSendTrack::stopTrack() {
  ++m_unpubCount;
  enableTrack(false);
  return 0;
}

int32_t AudioSendTrack::getPubCount() { return m_pubCount; }

int32_t AudioSendTrack::getUnpubCount() { return m_unpubCount; }

void AudioSendTrack::setSsrc(uint32_t ssrc) {
  // The ssrc drawn in the constructor stays in force; a different value is only logged.
  if (ssrc != m_ssrc)
    LOG_WARN("ssrc not equal, channel=" << logtext::OutsideId(m_channelId) << "m_ssrc=" << m_ssrc
                                        << ", ssrc=" << ssrc);
}

void AudioSendTrack::sendExternalAudioSync(const AudioFrame& frame) {
  if (m_stream == nullptr || frame.data == nullptr || frame.length <= 0) return;
  // The frame is taken as 10 ms of audio, sent before this returns from where the caller holds it.
  rtc::PcmFrame pcm;
  pcm.type = 1;
  pcm.sample_rate = frame.samplesPerSec;
  // Samples in 10 ms: 48000 Hz gives 480, 44100 gives 441, and 11025 is cut down to 110.
  pcm.samples_per_channel = static_cast<int32_t>(static_cast<uint32_t>(frame.samplesPerSec) / 100u);
  pcm.channels = frame.channels;
  pcm.duration_ms = 10;
  pcm.timestamp = frame.timestamp;
  pcm.data = frame.data;
  pcm.length = frame.length;
  m_stream->sendAudioData(m_ssrc, pcm);
}

void AudioSendTrack::sendExternalPacketSync(const MediaPacket& packet) {
  if (m_stream == nullptr || packet.data == nullptr || packet.size == 0) return;
  // Keeps the narrowing to int32_t below exact: 2147483647 bytes pass, one more is refused.
  if (packet.size > static_cast<uint64_t>(INT_MAX)) {
    LOG_WARN("packet refused, size:" << packet.size << " ssrc:" << m_ssrc);
    return;
  }
  rtc::EncodedFrame out;
  out.kind = 0;
  out.key_frame = packet.keyFrame;
  out.data = packet.data;
  out.size = static_cast<int32_t>(packet.size);
  out.timestamp = rtpMilliseconds(packet.timestamp);
  m_stream->sendEncodedPacket(m_ssrc, out);
}

}  // namespace strova
