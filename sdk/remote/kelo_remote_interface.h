#pragma once
// The common face of the two engine adapters: the operations the server-mode manager calls, the
// state both share (observer, local user id, audio flags, configuration copy) and the channel-id
// rules that turn engine terms into gateway terms.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/frame_route.h"
#include "base/init_config.h"
#include "common/build_constants.h"  // kLocalAudioChannelId, kVideoChannelPrefix
#include "kelo_remote.h"
#include "remote/engine_audio_devices.h"
#include "remote/kelo_remote_observer.h"
#include "strova_api.h"
#include "strova_types.h"

// "track_video" + stream id.
std::string VideoChannelId(int32_t stream_id);
// The stream id named by a channel or track id: the value of its last character when that is a
// digit, 0 for any other last character, -1 for a missing or empty id.
int32_t StreamIdOfChannel(const char* channel_id);

class KeloRemoteInterface {
 public:
  // KELO_ERR_CONNECT_TASK when strova made no engine (the factory gave null).
  virtual int32_t rtcCreateMediaEngine(const std::string& gwid, std::vector<int32_t> stream_ids,
                                       bool use_external_decoder, int32_t connect_mode) = 0;
  virtual int32_t rtcDestroyMediaEngine(const std::string& gwid) = 0;
  virtual void rtcDestroyAll() = 0;
  virtual int32_t rtcStart(const std::string& gwid, std::vector<int32_t> stream_ids) = 0;
  virtual void rtcUseExternalDecoder(bool use) = 0;
  virtual int32_t rtcCreateAudioChannel(const std::string& gwid, bool external) = 0;
  virtual int32_t rtcDestroyAudioChannel(const std::string& gwid) = 0;
  virtual int32_t rtcMuteRemoteAudio(const std::string& gwid, bool mute) = 0;
  virtual int32_t rtcSendCustomDataViaSignal(const std::string& gwid, const uint8_t* data,
                                             int32_t length) = 0;
  virtual int32_t rtcSendCustomDataViaDataChannel(const std::string& gwid, const uint8_t* data,
                                                  int32_t length, bool reliable, bool framed) = 0;
  virtual int32_t rtcSubscribeVideo(const std::string& gwid, int32_t stream_id) = 0;
  virtual int32_t rtcUnsubscribeVideo(const std::string& gwid, int32_t stream_id) = 0;
  virtual int32_t rtcSubscribeAudio(const std::string& gwid) = 0;
  virtual int32_t rtcUnSubscribeAudio(const std::string& gwid) = 0;
  virtual int32_t rtcPublishAudio(const std::string& gwid) = 0;
  virtual int32_t rtcUnpublishAudio(const std::string& gwid) = 0;
  virtual void rtcStartRemotePreview(const std::string& gwid, int32_t stream_id, void* window) = 0;
  virtual void rtcSetRemoteRenderParam(const std::string& gwid, int32_t stream_id,
                                       const RenderParam* param) = 0;
  virtual void rtcSendExternalAudio(const std::string& gwid, const AudioFrame& frame) = 0;
  virtual void rtcSetPlayoutDevice(const std::string& gwid, const std::string& device) = 0;
  virtual void rtcSetRecordDevice(const std::string& gwid, const std::string& device) = 0;
  virtual void internalJoin(const std::string& key, int32_t stream) = 0;

  // The factories the adapters make their engines with: strova's, unless a test puts in its own.
  struct EngineFactories {
    quvix::IMediaEngine* (*server)(bool data_double_trans, int multi_trans_mode) = &CreateStrovaEngine;
    quvix::IMediaEngine* (*lumo)(bool data_double_trans, int multi_trans_mode,
                                 int turn_mode) = &CreateStrovaEngineLumo;
  };
  void SetEngineFactories(const EngineFactories& factories) { factories_ = factories; }

  // The frame routes of a gateway's windows, kept current by the registry: the adapter hands each
  // frame of a stream with a window on along its route (KeloRemoteObserver::rtcOnRouteVideoFrame).
  // Called after rtcCreateMediaEngine, before the engine joins its room; adapters without an
  // engine of the gateway ignore it.
  virtual void AttachFrameRoutes(const std::string& gwid, std::shared_ptr<const GatewayRoutes> routes) {}

  // Set by the manager before it connects any gateway; they take no lock.
  virtual void SetObserver(std::weak_ptr<KeloRemoteObserver> observer);
  virtual void SetUserId(const std::string& user_id);
  virtual void SetAudioEnable(bool audio_up, bool audio_down);
  virtual void SetConfig(const InitConfig& config);

 protected:
  // Never destroyed through this type: the manager owns each adapter as its concrete class.
  ~KeloRemoteInterface() = default;

  // The manager for the length of one call; null once it is gone.
  std::shared_ptr<KeloRemoteObserver> LockObserver() const { return observer_.lock(); }
  // The scheduling address of one join: the manager's text, with the backup scheduling server
  // appended when the text names the default one.
  static std::string WithBackupScheduling(const std::string& address, bool* appended);
  bool IsPublicCloud() const { return config_.cloud_mode == "public"; }

  std::weak_ptr<KeloRemoteObserver> observer_;
  std::string user_id_;
  bool audio_up_ = false;
  bool audio_down_ = true;
  InitConfig config_;
  AudioDeviceWarnings config_device_warnings_;  // for "audio_play" and "audio_record" of config_
  EngineFactories factories_;
};
