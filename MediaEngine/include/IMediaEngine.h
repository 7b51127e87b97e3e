#pragma once
// The media engine as its user sees it. Engines are made by the factories of strova_api.h and
// handed back with DestroyStrovaEngine. Texts are zero-terminated and borrowed for the call.
#include <cstdint>

#include "IMediaDesktopManager.h"
#include "IMediaDeviceManager.h"
#include "IMediaMicManager.h"
#include "IMediaObserver.h"
#include "IMediaPlayoutManager.h"
#include "strova_export.h"
#include "strova_types.h"

namespace quvix {

class STROVA_API IMediaEngine {
 public:
  IMediaEngine();
  IMediaEngine(const IMediaEngine& other);
  IMediaEngine& operator=(const IMediaEngine& other);
  virtual ~IMediaEngine();

  virtual int UseExtBitrate(int mode) = 0;
  virtual int RegisterMediaObserver(IMediaObserver* observer, void* userData) = 0;
  virtual void SetSignalUrls(const char* urls) = 0;
  virtual void SetLumoData(const char* data) = 0;
  virtual int Join(int sdkAppId, const char* roomId, const char* userId, const char* userSig, int autoRecord,
                   bool invisibility, const char* scheduleUrl) = 0;
  virtual int Leave() = 0;
  virtual int SignalLeave() = 0;
  virtual bool IsJoined() = 0;
  virtual int Connect2Peer(const char* peerUserId) = 0;
  virtual int DisconnectPeer() = 0;
  virtual int SetIceServers(const IceServerConfig* servers, int count) = 0;
  virtual int SetPushParam(const char* channelId, const PushParam& param) = 0;
  virtual int CreateLocalMediaChannel(const char* channelId, MediaChannelType type, bool external,
                                      uint64_t deviceIndex) = 0;
  virtual int DestroyLocalMediaChannel(const char* channelId) = 0;
  virtual int Publish(const char* channelId) = 0;
  virtual int Unpublish(const char* channelId) = 0;
  virtual int SetLocalBitrate(const char* channelId, int bitrate) = 0;
  virtual int Subscribe(const char* userId, const char* channelId) = 0;
  virtual int Unsubscribe(const char* userId, const char* channelId) = 0;
  virtual void SendExternalVideo(const VideoFrame& frame, const char* channelId) = 0;
  virtual void SendExternalAudio(const AudioFrame& frame, const char* channelId) = 0;
  virtual void SendExternalVideoPacket(const MediaPacket& packet, const char* channelId) = 0;
  virtual void SendExternalAudioPacket(const MediaPacket& packet, const char* channelId) = 0;
  virtual void StartLocalPreview(const char* channelId, void* window) = 0;
  virtual void StopLocalPreview(const char* channelId) = 0;
  virtual void StartRemotePreview(const char* userId, const char* channelId, void* window) = 0;
  virtual void StopRemotePreview(const char* userId, const char* channelId) = 0;
  virtual void StopAllRemotePreview() = 0;
  virtual void SetSendSideBitrateEstimateType(int type) = 0;
  virtual void MuteLocalMedia(const char* channelId, bool mute) = 0;
  virtual void MuteRemoteMedia(const char* userId, const char* channelId, bool mute) = 0;
  virtual void MuteAllRemoteMedia(bool video, bool mute) = 0;
  virtual int SendCustomDataViaDataChannel(const char* userId, const uint8_t* data, int length,
                                           const DataChannelParam* param) = 0;
  virtual bool SendCustomDataViaSignal(const uint8_t* data, int length, const char* userId) = 0;
  virtual void SetLocalRenderParam(const char* channelId, const RenderParam& param) = 0;
  virtual void SetRemoteRenderParam(const char* userId, const char* channelId, const RenderParam& param) = 0;
  virtual void SetReceiveMode(const char* userId, const int& mode) = 0;
  virtual int GetDeviceStreams() = 0;
  virtual int GetConstantCode() = 0;
  virtual void AddTransAddr(uint8_t first, uint16_t second, const char* ip) = 0;
  virtual void SetExternalCandidateAddr(const char* ip, uint16_t port) = 0;
  virtual void SetDataChannelParam(const DataChannelParam& param) = 0;
  virtual void UseExternalDecoder(bool use) = 0;
  virtual IMediaDeviceManager* GetVideoDeviceManager() = 0;
  virtual IMediaDesktopManager* GetDesktopManager() = 0;
  virtual IMediaMicManager* GetMicManager() = 0;
  virtual IMediaPlayoutManager* GetPlayoutManager() = 0;
};

}  // namespace quvix
