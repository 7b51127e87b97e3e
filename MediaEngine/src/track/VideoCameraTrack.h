#pragma once
// The local camera channel: pictures come from a camera of the device layer, chosen by index,
// which the connection encodes and sends under the track's ssrc. The track can also show the
// camera in a window of the application (the local preview). Frames pushed by the application
// are ignored on this channel.
#include <cstdint>
#include <optional>
#include <string>

#include "track/VideoSendTrack.h"

namespace strova {

class VideoCameraTrack : public VideoSendTrack {
 public:
  VideoCameraTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~VideoCameraTrack() override;

  void addTrack() override;
  void startPreview(void* window) override;
  void stopPreview() override;
  void setDeviceIndex(uint64_t index) override;
  void sendExternalVideoSync(VideoFrame& frame) override;
  void sendExternalPacketSync(const MediaPacket& packet) override;

  void startCamera();
  void startCameraPreview();
  void stopCameraPreview();

  const std::string& deviceId() const { return m_deviceId; }
  const std::string& deviceName() const { return m_deviceName; }
  bool previewStarted() const { return m_previewStarted; }

 private:
  std::string indexText() const;

  std::string m_deviceId;    // unique id of the chosen camera, what the device layer is given
  std::string m_deviceName;  // its name, what the observer is told
  std::optional<int64_t> m_deviceIndex;
  bool m_previewStarted = false;
};

}  // namespace strova
