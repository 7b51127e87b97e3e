#pragma once
// The local screen channel: pictures come from a screen of the device layer, chosen by its
// position in the screen list (0 until chosen), which the connection captures, encodes and
// sends under the track's ssrc. The capture starts again on every addTrack, every choice and
// every change of the push parameters. Frames pushed by the application are ignored.
#include <cstdint>
#include <string>

#include "track/VideoSendTrack.h"

namespace strova {

class VideoScreenTrack : public VideoSendTrack {
 public:
  VideoScreenTrack(const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~VideoScreenTrack() override;

  void addTrack() override;
  void setDeviceIndex(uint64_t index) override;
  void sendExternalVideoSync(VideoFrame& frame) override;
  void sendExternalPacketSync(const MediaPacket& packet) override;
  void setPushParam(const PushParam& param) override;

  void startDesktopCapture();
  int64_t deviceIndex() const { return m_deviceIndex; }

 private:
  int64_t m_deviceIndex = 0;
  std::string m_deviceName;  // nothing names the screen; printed empty
};

}  // namespace strova
