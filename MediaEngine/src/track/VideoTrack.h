#pragma once
// A received video or screen channel: registers the remote stream with the connection and has
// the connection render its pictures into an application window with the requested rotation,
// fill mode, mirroring and quality settings.
#include <cstdint>
#include <string>

#include "track/MediaTrack.h"

namespace strova {

class VideoTrack : public MediaTrack {
 public:
  VideoTrack(int32_t mediaType, const std::string& userId, const std::string& channelId, BaseStream* stream);
  ~VideoTrack() override;

  int32_t startTrack() override;
  int32_t stopTrack() override;
  void enableTrack(bool enable) override;
  void removeTrack() override;
  void addTrack() override;
  void startPreview(void* window) override;
  void stopPreview() override;
  void setSsrc(uint32_t ssrc) override;
  void setRenderParam(const RenderParam& param) override;
  std::string getTrackId() override;
  int32_t getSubCount() override;
  int32_t getUnsubCount() override;

  void updateRender();
  const rtc::RemoteRenderParam& renderParam() const { return m_renderParam; }

 private:
  static constexpr Registration kRegistration{"VideoTrack", 1, rtc::kTrackReceive, false};

  int32_t m_subCount = 0;
  int32_t m_unsubCount = 0;
  void* m_hwnd = nullptr;
  rtc::RemoteRenderParam m_renderParam;
  const std::string m_trackId;
};

}  // namespace strova
