#pragma once
// The local audio channel captured from a microphone that the connection opens. The device is
// chosen by name (which wins while it is not empty) or by index, and opened again after every
// addTrack and every device change.
#include <cstdint>
#include <string>

#include "track/AudioSendTrack.h"

namespace strova {

class AudioMicTrack : public AudioSendTrack {
 public:
  AudioMicTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~AudioMicTrack() override;

  void addTrack() override;
  void setDeviceName(const std::string& name) override;
  void setDeviceIndex(uint64_t index) override;
  // The microphone chosen on the engine before this track was made: kept for the open that adding
  // the track makes, nothing is opened now.
  void keepDevice(const std::string& name, uint64_t index);
  // The microphone's audio comes from the device: pushes do nothing.
  void sendExternalAudioSync(const AudioFrame& frame) override;
  void sendExternalPacketSync(const MediaPacket& packet) override;

  void startRecord();

 private:
  std::string m_deviceName;
  uint64_t m_deviceIndex = 0;
};

}  // namespace strova
