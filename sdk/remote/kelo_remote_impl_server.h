#pragma once
// The adapter for the service's own media servers: one engine per gateway, joined to the room
// named by the gateway id; every stream, the audio and the data channels share it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "remote/kelo_remote_interface.h"

class KeloRemoteImplServer : public IMediaObserver, public KeloRemoteInterface {
 public:
  // One gateway's engine; its address is the user data of the engine's callbacks.
  struct EngineWrap {
    quvix::IMediaEngine* engine = nullptr;
    std::string user_id;
    std::string gwid;
    int32_t connect_mode = 2;
    // The gateway's frame routes (std::atomic_load / std::atomic_store: the engine's threads read
    // them for every frame). The wrap outlives its engine, so a callback's user data stays valid.
    std::shared_ptr<const GatewayRoutes> routes;
  };

  KeloRemoteImplServer();
  ~KeloRemoteImplServer() override;
  KeloRemoteImplServer(const KeloRemoteImplServer&) = delete;
  KeloRemoteImplServer& operator=(const KeloRemoteImplServer&) = delete;

  // ---- Engines and rooms. ----
  int32_t rtcCreateMediaEngine(const std::string& gwid, std::vector<int32_t> stream_ids,
                               bool use_external_decoder, int32_t connect_mode) override;
  int32_t rtcDestroyMediaEngine(const std::string& gwid) override;
  void AttachFrameRoutes(const std::string& gwid, std::shared_ptr<const GatewayRoutes> routes) override;
  void rtcDestroyAll() override;
  int32_t rtcStart(const std::string& gwid, std::vector<int32_t> stream_ids) override;
  int32_t rtcCreateAudioChannel(const std::string& gwid, bool external) override;
  int32_t rtcDestroyAudioChannel(const std::string& gwid) override;
  void internalJoin(const std::string& key, int32_t stream) override;

  // ---- Media operations. ----
  void rtcUseExternalDecoder(bool use) override;
  int32_t rtcMuteRemoteAudio(const std::string& gwid, bool mute) override;
  int32_t rtcSendCustomDataViaSignal(const std::string& gwid, const uint8_t* data, int32_t length) override;
  int32_t rtcSendCustomDataViaDataChannel(const std::string& gwid, const uint8_t* data, int32_t length,
                                          bool reliable, bool framed) override;
  int32_t rtcSubscribeVideo(const std::string& gwid, int32_t stream_id) override;
  int32_t rtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) override;
  int32_t rtcSubscribeAudio(const std::string& gwid) override;
  int32_t rtcUnSubscribeAudio(const std::string& gwid) override;
  int32_t rtcPublishAudio(const std::string& gwid) override;
  int32_t rtcUnpublishAudio(const std::string& gwid) override;
  void rtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window) override;
  void rtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id, const RenderParam* param) override;
  void rtcSendExternalAudio(const std::string& gwid, const AudioFrame& frame) override;
  void rtcSetPlayoutDevice(const std::string& gwid, const std::string& device) override;
  void rtcSetRecordDevice(const std::string& gwid, const std::string& device) override;

  // ---- Engine callbacks. ----
  void onPeerConnectionState(const char* userId, PeerState state, void* userData) override;
  void onMediaEngineState(MediaEngineState state, void* userData) override;
  void onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                           void* userData) override;
  void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                          void* userData) override;
  void onRemoteAudioFrame(const char* userId, const AudioFrame& frame, const char* channelId,
                          void* userData) override;
  void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void* userData) override;
  void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                            MediaChannelType type, void* userData) override;
  void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                 void* userData) override;
  void onRemoteMediaChannelRemoved(const char* userId, const char* channelId, MediaChannelType type,
                                   void* userData) override;
  void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId, MediaChannelType type,
                                       void* userData) override;
  void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                   void* userData) override;
  void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* userData) override;
  void onCustomDataFromSignal(const char* userId, const char* data, int length, void* userData) override;
  void onJoined(const char* userId, bool success, void* userData) override;
  void onUserLeaved(const char* userId, void* userData) override;
  void onRTCStatistics(RTCStatistics* statistics) override;
  void onNetworkStat(NetworkStatsArray* stats, void* userData) override;
  void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr,
               void* userData) override;

  // ---- Lookups (the caller holds the adapter lock; public for tests). ----
  quvix::IMediaEngine* FindEngine(const std::string& gwid) const;
  bool HasEngine(const std::string& gwid) const;
  std::string GetEngineUserId(const std::string& gwid) const;
  int32_t GetReceiveMode(const std::string& gwid) const;
  // The gateway's wrapper (the user data of its engine's callbacks), or null.
  const EngineWrap* FindWrap(const std::string& gwid) const;
  std::recursive_mutex& adapter_lock() { return mutex_; }

 private:
  // The gateway whose wrapper is at this address; false when none is.
  bool FindGateway(const void* user_data, std::string* gwid) const;
  // A failed own join: asks the manager to join the wrapper's gateway again in 3000 ms.
  void RetryJoin(void* user_data);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<EngineWrap>> engines_;
};
