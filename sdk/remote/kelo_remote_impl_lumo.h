#pragma once
// The adapter for the Lumo cloud media service: one engine per room. A gateway has a stream engine
// per video stream (room "<gw>-<n>"), a data engine (room "<gw>-200") and, when audio is received,
// an audio-down engine (room "<gw>"); one audio-up engine (room = the operator's user id) publishes
// the operator's audio for every gateway.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "remote/kelo_remote_interface.h"

class KeloRemoteImplLumo : public IMediaObserver, public KeloRemoteInterface {
 public:
  // One engine; its address is the user data of the engine's callbacks.
  struct EngineWrap {
    quvix::IMediaEngine* engine = nullptr;
    std::string user_id;
    std::string room_id;
    int32_t connect_mode = 2;
    // The gateway's frame routes (std::atomic_load / std::atomic_store: the engine's threads read
    // them for every frame). The wrap outlives its engine, so a callback's user data stays valid.
    std::shared_ptr<const GatewayRoutes> routes;
  };
  // What an engine is for.
  struct EngineInfo {
    int32_t stream = -1;
    std::string key;
    bool audio = false;
  };

  static constexpr int32_t kAudioDownStream = 100;
  static constexpr int32_t kAudioUpStream = 101;
  static constexpr int32_t kDataStream = 200;

  KeloRemoteImplLumo();
  ~KeloRemoteImplLumo() override;
  KeloRemoteImplLumo(const KeloRemoteImplLumo&) = delete;
  KeloRemoteImplLumo& operator=(const KeloRemoteImplLumo&) = delete;

  // ---- Engines and rooms. ----
  int32_t rtcCreateMediaEngine(const std::string& gwid, std::vector<int32_t> stream_ids,
                               bool use_external_decoder, int32_t connect_mode) override;
  int32_t rtcDestroyMediaEngine(const std::string& gwid) override;
  // Every engine of the gateway (its stream, data and audio-down engines) gets the routes.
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
  bool HasEngine(const std::string& key, int32_t stream) const;
  std::shared_ptr<EngineWrap> FindEngine(const std::string& key, int32_t stream) const;
  std::shared_ptr<EngineWrap> AudioDownEngine(const std::string& gwid) const;
  std::shared_ptr<EngineWrap> AudioUpEngine() const;
  EngineInfo GetEngineInfo(const void* wrap) const;
  bool IsKnownEngine(const void* wrap) const;
  static bool IsAudioStream(int32_t stream) { return stream == kAudioUpStream || stream == kAudioDownStream; }
  static std::string MakeRoomId(const std::string& gwid, int32_t stream) {
    return gwid + "-" + std::to_string(stream);
  }
  std::set<std::string> audio_publish_set() const;
  size_t engine_info_count() const;
  std::recursive_mutex& adapter_lock() { return mutex_; }

 private:
  // False when strova made no engine (the line is logged).
  bool CreateEngine(const std::string& key, int32_t stream, int32_t connect_mode, bool use_external_decoder);
  int32_t internalPublishAudio();
  // The engine's information when the user data names a known engine (copied under the lock).
  bool LookUp(const void* user_data, EngineInfo* info) const;
  // Engine of (key, stream), or null.
  quvix::IMediaEngine* EngineOf(const std::string& key, int32_t stream) const;
  void RetryJoin(void* user_data);
  void OnJoinSucceeded(void* user_data);
  void onDataChannelReadyToConnect(const std::string& gwid);
  // Removes every engine of the map entry from the information map and adds its wrap to wraps
  // (kept until the engine is destroyed); the caller holds the lock.
  void TakeEngines(const std::map<int32_t, std::shared_ptr<EngineWrap>>& streams,
                   std::vector<std::shared_ptr<EngineWrap>>* wraps);

  const std::string data_channel_id_ = "dummy-audio";
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::map<int32_t, std::shared_ptr<EngineWrap>>> engines_;
  std::map<const void*, EngineInfo> engine_infos_;
  std::set<std::string> audio_publish_set_;
};
