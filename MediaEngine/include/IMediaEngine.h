#pragma once
// The media engine as its user sees it.
//
// An engine is one participant in one room of the room service (server-mode engines, made by
// CreateStrovaEngine and CreateStrovaEngineLumo) or one end of one direct connection
// (peer-to-peer engines, made by CreateStrovaEngineP2P); strova_api.h has the factories, and
// DestroyStrovaEngine hands an engine back. An engine has one sending stream (its own channels,
// in a peer-to-peer engine also what the peer sends) and, in server mode, one receiving stream per
// remote user of the room.
//
// Threads: every engine owns a task thread (its task queue). Unless an operation says otherwise it
// checks its arguments on the caller's thread, hands the slow work to the task thread and returns
// at once without waiting for it; tasks run in the order they were queued. Operations may be
// called from any thread, also from an IMediaObserver callback; only DestroyStrovaEngine must
// never be called from the engine's task thread or from one of its callbacks. Do not call an
// engine concurrently with its destruction.
// After the teardown has begun, work that would be queued is dropped silently.
//
// Texts are zero-terminated and borrowed for the call: the engine copies what it keeps. Records
// passed by reference or pointer are read during the call only. A "channel id" names one track
// ("track_audio0", "track_video1", ...); a "user id" one participant of the room.
//
// Results: 0 (or the non-negative value an operation names) means accepted, which for queued work
// means started, not done; the outcome then comes through the observer. Negative results are
// listed per operation; the codes differ between operations.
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
  // Reached only through DestroyStrovaEngine: waits until the teardown task has run on the task
  // thread (peer connections closed, signalling client gone, observer cleared), then stops the
  // task thread. No callback comes after it returns.
  virtual ~IMediaEngine();

  // ---- Set-up ----

  // Mode 1 switches external bitrate control of the sending stream on, any other value off.
  // Returns 0.
  virtual int UseExtBitrate(int mode) = 0;
  // Registers the observer that receives every callback, with the user data handed back to it;
  // a second call replaces both, null stops the callbacks. The observer stays the caller's and
  // must live until DestroyStrovaEngine returns. Blocks until the task thread has stored it (on
  // the task thread itself it is stored at once). Returns 0 (also when the engine is being torn
  // down, which then stores nothing).
  virtual int RegisterMediaObserver(IMediaObserver* observer, void* userData) = 0;

  // ---- Room ----

  // The room signalling addresses (";"-separated) to use instead of asking the scheduling server;
  // takes effect at the next Join. A null text is refused with an error line.
  virtual void SetSignalUrls(const char* urls) = 0;
  // Opaque data of the "Lumo" media service (its user signature before the first "#"); takes
  // effect at the next Join. A null text is refused with an error line.
  virtual void SetLumoData(const char* data) = 0;
  // Joins room roomId as userId with signature userSig. sdkAppId: the service's application id
  // (not 0); autoRecord and invisibility are passed to the room service; scheduleUrl: the
  // scheduling server (may be null when SetSignalUrls gave addresses).
  // Returns 0 join started; 1 already in a room (nothing changes: Leave first); -1 bad arguments.
  // The join task on the task thread asks the scheduling server for signalling addresses (that
  // task waits for the HTTP exchange, at most 10 s per scheduling address tried) and then joins; the outcome
  // comes as onJoined (false also when no addresses were obtained), the room's progress as
  // onMediaEngineState.
  virtual int Join(int sdkAppId, const char* roomId, const char* userId, const char* userSig, int autoRecord,
                   bool invisibility, const char* scheduleUrl) = 0;
  // Leaves the room: closes every peer connection and tells the room; the signalling client stays
  // until the next Join. Returns 0.
  virtual int Leave() = 0;
  // Leaves the room signalling only (the peer connections stay) and deletes the signalling client.
  // Returns 0.
  virtual int SignalLeave() = 0;
  // True from an accepted Join until a leave, a kick, a failed join or a given-up reconnection.
  // Does not block.
  virtual bool IsJoined() = 0;

  // ---- Peer-to-peer (engines of CreateStrovaEngineP2P) ----

  // Invites peerUserId (a user of the joined room) and connects the engine's stream to it; the
  // negotiation goes on on the task thread (onP2PSessionEvent, onPeerConnectionState).
  // Returns 0; -1 not a peer-to-peer engine; -3 no sending stream; -2 the sending stream is not a
  // peer-to-peer stream.
  virtual int Connect2Peer(const char* peerUserId) = 0;
  // Hangs up on the peer (queued). Returns 0; -1 not a peer-to-peer engine; -4 no sending stream;
  // -3 the sending stream is not a peer-to-peer stream.
  virtual int DisconnectPeer() = 0;
  // The ICE servers of the engine's peer connections: count entries, each "scheme:host[:port]
  // [?transport=udp|tcp]" with scheme "turn", "turns", "stun" or "stuns" (user name and
  // credential are read for TURN only). Only the first delivery counts (also one that the room
  // sent). Returns 1 accepted (count <= 0: an empty list); -1 a url refused, or a null array with
  // count > 0 (nothing applied).
  virtual int SetIceServers(const IceServerConfig* servers, int count) = 0;

  // ---- Sending stream: local channels (server mode: published to the room) ----

  // Encoder parameters of video channel channelId (applied on the task thread).
  // Returns 0; -1 empty channel id; -2 no sending stream.
  virtual int SetPushParam(const char* channelId, const PushParam& param) = 0;
  // Creates a local channel of the given type (1 audio, 2 camera, 4 screen). external true: the
  // application feeds it (SendExternal*); otherwise deviceIndex selects the capture device.
  // Returns 0 (also for an existing channel); -1 empty channel id; -2 no sending stream, or an
  // unknown type.
  virtual int CreateLocalMediaChannel(const char* channelId, MediaChannelType type, bool external,
                                      uint64_t deviceIndex) = 0;
  // Destroys a local channel. Returns 0; -1 empty channel id; -2 no sending stream.
  virtual int DestroyLocalMediaChannel(const char* channelId) = 0;
  // Publishes a local channel to the room (server-mode engines); the result comes as onPublish.
  // Returns 0 started; -1 empty channel id; -2 not joined; -3 a peer-to-peer engine; -5 no
  // sending stream; -4 the sending stream cannot publish.
  virtual int Publish(const char* channelId) = 0;
  // Withdraws a publication; the result comes as onUnpublish. Returns 0 (also when there was
  // nothing to do); -1 empty channel id.
  virtual int Unpublish(const char* channelId) = 0;
  // Sending bitrate of a channel, in the sending stream's unit. Returns 0; -1 no sending stream,
  // or a null channel id.
  virtual int SetLocalBitrate(const char* channelId, int bitrate) = 0;

  // ---- Receiving: subscriptions ----

  // Subscribes channel channelId of remote user userId (queued; the result comes as onSubscribe,
  // with code -1005 when the user has no stream when the task runs).
  // Returns 0 queued; -1 empty argument; -2 not joined.
  virtual int Subscribe(const char* userId, const char* channelId) = 0;
  // Ends a subscription (queued; onUnsubscribe, -1005 as for Subscribe). Returns 0; -1 empty
  // argument.
  virtual int Unsubscribe(const char* userId, const char* channelId) = 0;

  // ---- External media into local channels ----
  // The application's own media for a channel created with external true. Each call hands the
  // frame or packet to the channel's track during the call (the engine keeps no reference); an
  // empty channel id is refused with an error line, a missing stream or track drops the data.
  // Called once per frame: no log line on success.

  virtual void SendExternalVideo(const VideoFrame& frame, const char* channelId) = 0;
  virtual void SendExternalAudio(const AudioFrame& frame, const char* channelId) = 0;
  virtual void SendExternalVideoPacket(const MediaPacket& packet, const char* channelId) = 0;
  virtual void SendExternalAudioPacket(const MediaPacket& packet, const char* channelId) = 0;

  // ---- Previews and rendering ----
  // window is a native window handle, used as it is; it must stay valid while the preview runs.

  // Shows local channel channelId in window (on the caller's thread).
  virtual void StartLocalPreview(const char* channelId, void* window) = 0;
  virtual void StopLocalPreview(const char* channelId) = 0;
  // Shows remote channel channelId of userId in window: queued in server-mode engines; in a
  // peer-to-peer engine at once on the peer's channel (userId not used).
  virtual void StartRemotePreview(const char* userId, const char* channelId, void* window) = 0;
  virtual void StopRemotePreview(const char* userId, const char* channelId) = 0;
  // Stops the preview of every remote video and screen channel (audio and subscriptions stay).
  virtual void StopAllRemotePreview() = 0;

  // ---- Settings of the sending stream ----

  // The sending stream's bandwidth-estimate type (passed to the peer connection as it is).
  virtual void SetSendSideBitrateEstimateType(int type) = 0;
  // Mutes or unmutes a local channel.
  virtual void MuteLocalMedia(const char* channelId, bool mute) = 0;

  // ---- Settings of what is received ----

  // Mutes or unmutes remote channel channelId of userId and tells the room (queued).
  virtual void MuteRemoteMedia(const char* userId, const char* channelId, bool mute) = 0;
  // Mutes or unmutes every channel of every remote stream (queued; video is only logged).
  virtual void MuteAllRemoteMedia(bool video, bool mute) = 0;

  // ---- Custom data ----

  // Sends length bytes (any bytes) to userId over a data channel: in server mode userId's
  // receiving stream (the engine's own user id: the sending stream), in a peer-to-peer engine
  // always the peer. param null: reliable, no limits. The data is copied; the send runs on the
  // task thread and its failures only reach the log.
  // Returns 0 queued; -1 null data, length < 1 or empty userId.
  virtual int SendCustomDataViaDataChannel(const char* userId, const uint8_t* data, int length,
                                           const DataChannelParam* param) = 0;
  // Sends length bytes to userId through the room signalling (the data is copied and sent on the
  // task thread). Returns true queued; false not joined, or null or empty data (a first byte 0
  // counts as empty), length <= 0 or empty userId.
  virtual bool SendCustomDataViaSignal(const uint8_t* data, int length, const char* userId) = 0;

  // ---- Rendering and receiving parameters ----

  // Render parameters of local channel channelId.
  virtual void SetLocalRenderParam(const char* channelId, const RenderParam& param) = 0;
  // Render parameters of remote channel channelId of userId: queued in server-mode engines; at
  // once on the sending stream for the engine's own user id or in a peer-to-peer engine.
  virtual void SetRemoteRenderParam(const char* userId, const char* channelId, const RenderParam& param) = 0;
  // Receive mode of userId's stream (0, 1, 2; other values become 3), as SetRemoteRenderParam.
  virtual void SetReceiveMode(const char* userId, const int& mode) = 0;

  // ---- Fixed answers ----

  // Returns -1; not used.
  virtual int GetDeviceStreams() = 0;
  // Returns 1111; not used.
  virtual int GetConstantCode() = 0;

  // ---- Connection settings ----

  // Adds a local transport address (two values passed to the peer connection as they are, and
  // an IP text) for peer connections created afterwards (queued).
  virtual void AddTransAddr(uint8_t first, uint16_t second, const char* ip) = 0;
  // The external address offered as a candidate by peer-to-peer streams; a null ip or port 0
  // keeps the earlier value.
  virtual void SetExternalCandidateAddr(const char* ip, uint16_t port) = 0;
  // Data-channel parameters of every stream, now and later (the sending stream at once, the
  // receiving streams by a task).
  virtual void SetDataChannelParam(const DataChannelParam& param) = 0;
  // use true: received video is handed over encoded (onRemoteEncodedVideo) and not decoded
  // (no onRemoteVideoFrame); applies to the receiving streams now and later.
  virtual void UseExternalDecoder(bool use) = 0;

  // ---- Device managers ----
  // The engine's device managers; they belong to the engine and live until it is destroyed.

  virtual IMediaDeviceManager* GetVideoDeviceManager() = 0;
  virtual IMediaDesktopManager* GetDesktopManager() = 0;
  virtual IMediaMicManager* GetMicManager() = 0;
  virtual IMediaPlayoutManager* GetPlayoutManager() = 0;

  // ---- Added after the operations above, which keep their places ----

  // Peer-to-peer engine: whether its stream plays the peer's audio (true when made). false: the
  // stream's next connections open no playout (one already open plays on until its connection
  // ends); true: a connected stream opens its playout at once (queued). A server-mode engine
  // ignores it.
  virtual void SetRemoteAudioPlayout(bool play) = 0;
};

}  // namespace quvix
