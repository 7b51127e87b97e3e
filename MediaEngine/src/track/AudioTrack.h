#pragma once
// A received audio channel, played out on a device that the connection opens (by name, which
// wins while it is not empty, or by index). Playout is requested after the first successful
// add and again on every ssrc or device change.
#include <cstdint>
#include <string>

#include "track/MediaTrack.h"

namespace strova {

class AudioTrack : public MediaTrack {
 public:
  AudioTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~AudioTrack() override;

  int32_t startTrack() override;
  int32_t stopTrack() override;
  void enableTrack(bool enable) override;
  void removeTrack() override;
  void addTrack() override;
  void setDeviceName(const std::string& name) override;
  void setDeviceIndex(uint64_t index) override;
  // The playout chosen on the engine before this track was made: kept for the open that adding
  // the track makes, nothing is opened now.
  void keepDevice(const std::string& name, uint64_t index);
  void setSsrc(uint32_t ssrc) override;
  std::string getTrackId() override;
  int32_t getSubCount() override;
  int32_t getUnsubCount() override;

  void startPlayOut();

 private:
  static constexpr Registration kRegistration{"AudioTrack", 0, rtc::kTrackReceive, false};

  int32_t m_subCount = 0;
  int32_t m_unsubCount = 0;
  std::string m_deviceName;
  uint64_t m_deviceIndex = 0;
  const std::string m_trackId;
};

}  // namespace strova
