#pragma once
// The local audio channel fed by the application: 10 ms PCM frames or encoded audio packets.
#include <cstdint>
#include <string>

#include "track/MediaTrack.h"

namespace strova {

class AudioSendTrack : public MediaTrack {
 public:
  AudioSendTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~AudioSendTrack() override;

  int32_t startTrack() override;
  int32_t stopTrack() override;
  void enableTrack(bool enable) override;
  void removeTrack() override;
  void addTrack() override;
  void sendExternalAudioSync(const AudioFrame& frame) override;
  void sendExternalPacketSync(const MediaPacket& packet) override;
  void setSsrc(uint32_t ssrc) override;
  int32_t getPubCount() override;
  int32_t getUnpubCount() override;

 protected:
  static constexpr Registration kRegistration{"AudioSendTrack", 0, rtc::kTrackSend, true};

  int32_t m_pubCount = 0;
  int32_t m_unpubCount = 0;
};

}  // namespace strova
