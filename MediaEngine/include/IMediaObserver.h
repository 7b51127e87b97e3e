#pragma once
// The observer through which an engine reports to its user (IMediaEngine::RegisterMediaObserver).
// Every callback has an empty default body (onInvite accepts), so a derived observer overrides
// only what it needs.
//
// Threads: most callbacks run on the engine's task thread, one after another in the order the
// engine queued them. The media callbacks run on the peer-connection engine's thread that
// produced the data (named per callback below), concurrently with the task thread and with each
// other: an observer must be ready for calls from several threads at once. Never destroy the
// engine from a callback, and return quickly from the media callbacks: the next frame waits.
//
// Lifetimes: texts (zero-terminated) and the records passed by reference or pointer are valid only
// during the call; copy what you keep. userData is the pointer given to RegisterMediaObserver.
// Results ("code") are 0 for success unless a callback says otherwise.
#include <cstdint>

#include "strova_export.h"
#include "strova_types.h"

class STROVA_API IMediaObserver {
 public:
  IMediaObserver();
  IMediaObserver(const IMediaObserver& other);
  IMediaObserver& operator=(const IMediaObserver& other);
  virtual ~IMediaObserver();

  // ---- States ----

  // The peer connection of userId's stream (the engine's own user id for its sending stream)
  // changed state; a state is not reported twice in a row (nor a failure right after
  // "reconnecting").
  // Task thread.
  virtual void onPeerConnectionState(const char* userId, PeerState state, void* userData);
  // The room signalling connection's state. Task thread.
  virtual void onMediaEngineState(MediaEngineState state, void* userData);

  // ---- Media ----

  // A picture of local video channel channelId as captured, before encoding; the capturing
  // thread.
  virtual void onCaptureVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                                   void* userData);
  // A decoded picture of remote channel channelId of userId: frame.type 0 I420 or 3 NV12 (planes
  // packed, stride = width), frame.timestamp the RTP timestamp / 90 (ms). The decoding thread;
  // frame.data is valid only during the call.
  virtual void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                                  void* userData);
  // Not raised: received audio is played by the engine itself.
  virtual void onRemoteAudioFrame(const char* userId, const AudioFrame& frame, const char* channelId,
                                  void* userData);
  // An encoded video frame of remote channel channelId as received (Annex B; packet.codec is a
  // CodecType). With IMediaEngine::UseExternalDecoder(true) this is the only form of the video.
  // The receiving thread; packet.data is valid only during the call.
  virtual void onRemoteEncodedVideo(const char* userId, const MediaPacket& packet, const char* channelId,
                                    MediaChannelType type, void* userData);
  // An encoded audio frame (Opus) as received; the receiving thread.
  virtual void onRemoteEncodedAudio(const char* userId, const MediaPacket& packet, const char* channelId,
                                    MediaChannelType type, void* userData);

  // ---- Remote channels ----

  // userId published channel channelId (server mode), or the peer's channel arrived (peer-to-peer).
  // Task thread.
  virtual void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                         void* userData);
  // userId withdrew channel channelId. Task thread.
  virtual void onRemoteMediaChannelRemoved(const char* userId, const char* channelId, MediaChannelType type,
                                           void* userData);
  // The first packet of a remote channel; the receiving thread.
  virtual void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId,
                                               MediaChannelType type, void* userData);

  // ---- Custom data ----

  // length bytes of custom data from userId over a data channel (any bytes; data is not
  // zero-terminated); reliable: the channel's delivery. The peer-connection engine's data-channel
  // thread.
  virtual void onCustomDataFromDataChannel(const char* userId, const char* data, int length, bool reliable,
                                           void* userData);
  // The send buffer of userId's data channel fell below threshold bytes; the data-channel thread.
  virtual void onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* userData);
  // length bytes of custom data from userId through the room signalling. Task thread.
  virtual void onCustomDataFromSignal(const char* userId, const char* data, int length, void* userData);
  // userId muted (mute true) or unmuted its channel channelId. Task thread.
  virtual void onRemoteMediaChannelMute(const char* userId, const char* channelId, MediaChannelType type,
                                        bool mute, void* userData);
  // Not raised.
  virtual void onError(const char* userId, int code, const char* message, void* userData);

  // ---- Room ----

  // The outcome of IMediaEngine::Join for userId (false: refused, or no signalling address
  // obtained); also after a reconnection that joined again. Task thread.
  virtual void onJoined(const char* userId, bool success, void* userData);
  // userId left the room (also the engine's own user id when it was removed). Task thread.
  virtual void onUserLeaved(const char* userId, void* userData);
  // The sending stream's bandwidth estimate changed (bitrate as the peer connection gives it).
  // Task thread.
  virtual void onBitrateEstimateChanged(void* userData, int bitrate);
  // The far end asked for a key frame of local channel id. Task thread; no user data.
  virtual void onRequestKeyFrame(const char* id);

  // ---- Statistics ----

  // A stream's statistics (at most 999 entries), once per collection of the stream's statistics.
  // Task thread; no user data.
  virtual void onRTCStatistics(RTCStatistics* statistics);
  // Data-channel counters of a stream, from the 2-second monitoring task. Task thread; no user
  // data.
  virtual void onDataChannelStat(const DataChannelStats& stats);
  // Transport statistics (at most 10 entries, possibly none); the peer-connection engine's thread
  // that completed them.
  virtual void onNetworkStat(NetworkStatsArray* stats, void* userData);

  // ---- Devices ----
  // A capture or playout device was opened for userId's stream: code 0 success, else the device's
  // failure; info names the device. Task thread.

  virtual void onInitCamera(const char* userId, int code, DeviceInfo* info, void* userData);
  virtual void onInitMic(const char* userId, int code, DeviceInfo* info, void* userData);
  virtual void onInitPlayOut(const char* userId, int code, DeviceInfo* info, void* userData);
  // Not raised.
  virtual void onSchedueInfo(const char* text, SchedueInfo* info, void* userData);

  // ---- Peer-to-peer negotiation ----

  // A step of the negotiation with the peer: code 1 this side sent it, 0 it was received. Task
  // thread.
  virtual void onP2PSessionEvent(const char* userId, int code, P2PSessionEvent event, void* userData);

  // ---- Publication and subscription results (task thread) ----
  // code 0 success; a negative code the step's failure (onSubscribe and onUnsubscribe: -1005 when
  // the remote user has no stream).

  virtual void onPublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                         void* userData);
  virtual void onSubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                           void* userData);
  virtual void onUnsubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                             void* userData);
  virtual void onUnpublish(const char* userId, const char* channelId, MediaChannelType type, int code,
                           void* userData);

  // ---- Peer-to-peer, engine ----

  // An ICE candidate gathered here (userId: the engine's own) or received from the peer (userId:
  // the peer); flag is false. Task thread.
  virtual void onIceCandidate(const char* userId, const char* candidate, bool flag, void* userData);
  // The room removed this engine's user (a kick); the engine has left the room. Task thread.
  virtual void onUserKicked(const char* userId, void* userData);
  // The video codec the sending stream uses, once, when its first peer connection is set up;
  // codecBits: the low three bits of the stream's codec word. Task thread.
  virtual void onUsedVideoCodec(const char* userId, CodecType codec, int codecBits, void* userData);
  // Not raised.
  virtual void onUsedAudioCodec(const char* channelId, CodecType codec, void* userData);
  // userId invites this peer-to-peer engine: return true to accept. Task thread; the room
  // signalling delivers nothing else until it returns.
  virtual bool onInvite(const char* userId, void* userData);
  // An engine event: level (1 unless the raiser sets another; reconnections 3, failures 4), event
  // code, time in ms since 1970, and attr, a JSON object of text members with "desc" the event's
  // name. Task thread, in the order the events were raised.
  virtual void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr,
                       void* userData);
};
