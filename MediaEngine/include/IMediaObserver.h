#pragma once
// The observer through which an engine reports to its user. Every callback has an empty
// default body (onInvite accepts), so a derived observer overrides only what it needs.
// Texts and records passed to a callback are valid only during the call.
#include <cstdint>

#include "strova_export.h"
#include "strova_types.h"

class STROVA_API IMediaObserver {
 public:
  IMediaObserver();
  IMediaObserver(const IMediaObserver& other);
  IMediaObserver& operator=(const IMediaObserver& other);
  virtual ~IMediaObserver();

  virtual void onPeerConnectionState(const char* userId, PeerState state, void* userData);
  virtual void onMediaEngineState(MediaEngineState state, void* userData);
  virtual void onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                                   void* userData);
  virtual void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                                  void* userData);
  virtual void onRemoteAudioFrame(const char* userId, const AudioFrame& frame, const char* channelId,
                                  void* userData);
  virtual void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                                    MediaChannelType type, void* userData);
  virtual void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                                    MediaChannelType type, void* userData);
  virtual void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                         void* userData);
  virtual void onRemoteMediaChannelRemoved(const char* userId, const char* channelId, MediaChannelType type,
                                           void* userData);
  virtual void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId, MediaChannelType type,
                                               void* userData);
  virtual void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                           void* userData);
  virtual void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* userData);
  virtual void onCustomDataFromSignal(const char* userId, const char* data, int length, void* userData);
  virtual void onRemoteMediaChannelMute(const char* userId, const char* channelId, MediaChannelType type,
                                        bool mute, void* userData);
  virtual void onError(const char* userId, int code, const char* message, void* userData);
  virtual void onJoined(const char* userId, bool success, void* userData);
  virtual void onUserLeaved(const char* userId, void* userData);
  virtual void onBitrateEstimateChanged(void* userData, int bitrate);
  virtual void onRequestKeyFrame(const char* id);
  virtual void onRTCStatistics(RTCStatistics* statistics);
  virtual void onDataChannelStat(const DataChannelStats& stats);
  virtual void onNetworkStat(NetworkStatsArray* stats, void* userData);
  virtual void onInitCamera(const char* userId, int code, DeviceInfo* info, void* userData);
  virtual void onInitMic(const char* userId, int code, DeviceInfo* info, void* userData);
  virtual void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void* userData);
  virtual void onSchedueInfo(const char* text, SchedueInfo* info, void* userData);
  virtual void onP2PSessionEvent(const char* userId, int code, P2PSessionEvent event, void* userData);
  virtual void onPublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                         void* userData);
  virtual void onSubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                           void* userData);
  virtual void onUnsubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                             void* userData);
  virtual void onUnpublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                           void* userData);
  virtual void onIceCandidate(const char* userId, const char* candidate, bool flag, void* userData);
  virtual void onUserKicked(const char* userId, void* userData);
  virtual void onUsedVideoCodec(const char* userId, CodecType codec, int codecBits, void* userData);
  virtual void onUsedAudioCodec(const char* channelId, CodecType codec, void* userData);
  virtual bool onInvite(const char* userId, void* userData);
  virtual void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr, void* userData);
};
