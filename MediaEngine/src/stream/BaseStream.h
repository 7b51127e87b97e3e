#pragma once
// One peer connection of an engine to one remote party, with the media channels that travel
// over it. The stream owns the connection and its tracks; tracks reach the connection only
// through getPeerConnection and the send operations below, which hold the stream mutex.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/peer_connection_interface.h"
#include "strova_types.h"

namespace strova {

class MediaEngine;
class MediaTrack;

// One entry of the ssrc table.
struct SsrcInfo {
  std::string channelId;
  bool firstPacket = true;
  int32_t kind = 0;
  int64_t outputTimestampMs = 0;
  int64_t lastRtpTimestamp = -1;
  int64_t frameCount = 0;
};

class BaseStream : public rtc::PeerConnectionObserver,
                   public rtc::Receiver,
                   public std::enable_shared_from_this<BaseStream> {
 public:
  BaseStream(const std::string& userId, MediaEngine* engine);
  ~BaseStream() override;

  // rtc::PeerConnectionObserver
  void OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo& codec) override;
  void OnConnectionStateChange(int state) override;
  void OnRequestPLI(uint32_t ssrc) override;
  void OnBitrateEstimateChanged(int kbps) override;
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override;
  void OnDataChannelSendThreshold(uint32_t threshold, uint32_t buffered) override;
  void OnLocalAddressChanged(const rtc::LocalAddress& address) override;
  // rtc::Receiver
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) override;

  // What the tracks call.
  virtual void onCaptureFrame(const std::string& channelId, const VideoFrame& frame);
  virtual void sendVideoData(uint32_t ssrc, const rtc::VideoFrame& frame);
  virtual void sendAudioData(uint32_t ssrc, const rtc::PcmFrame& frame);
  virtual void sendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame);
  // Device-open completions; callable from any thread. The observer hears of them on the
  // engine's task queue.
  void onOpenAudioCapture(const std::string& channelId, int32_t code, const std::string& device,
                          int32_t channels, int32_t sampleRate);
  void onOpenAudioPlay(const std::string& channelId, int32_t code, const std::string& device,
                       int32_t channels, int32_t sampleRate);
  void onOpenVideoCapture(const std::string& channelId, int code, const std::string& device, int width,
                          int height);

  rtc::PeerConnectionInterface* getPeerConnection();
  int getState() const { return m_state.load(); }
  const std::string& userId() const { return m_userId; }
  MediaEngine* engine() const { return m_engine; }

  // Makes the connection with this stream as its observer and receiver; false when the
  // library refuses. An existing connection is deleted first.
  bool createPeerConnection(const rtc::Configuration& config);
  // Closes and drops the connection; every track must be added again to the next one.
  void deletePeerConnection();

  // The channel's track, or null (takes the stream mutex).
  std::shared_ptr<MediaTrack> findTrack(const std::string& channelId);
  void putTrack(const std::string& channelId, const std::shared_ptr<MediaTrack>& track);

 protected:
  // Posts task to the engine's queue while the stream and the engine are alive; the task holds
  // the stream.
  bool postToEngine(std::function<void()> task);
  void notifyDeviceOpen(const char* what, int32_t code, const std::string& device,
                        int32_t channels, int32_t sampleRate, int width, int height);

  std::string m_userId;
  MediaEngine* const m_engine;
  std::recursive_mutex m_mutex;
  std::unique_ptr<rtc::PeerConnectionInterface> m_peerConnection;
  std::map<std::string, std::shared_ptr<MediaTrack>> m_channels;
  std::mutex m_ssrcMutex;
  std::map<uint32_t, SsrcInfo> m_ssrcInfos;
  std::atomic<int> m_state{0};
  std::atomic<bool> m_destroyed{false};
};

}  // namespace strova
