#pragma once
// The engine: one participant in one room (or one end of a direct connection). It serialises its
// work on its own RunLoop, runs a monitoring and a clean-up timer, owns its sending stream, its
// remote streams, its room signalling client and its device managers, and reports to one
// observer. Made only by the factories and destroyed only by DestroyStrovaEngine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IMediaEngine.h"
#include "base/RepeatingTimer.h"
#include "engine/EngineEvent.h"
#include "engine/IceServerInfo.h"
#include "signalling/SignallingClientMsgObserver.h"
#include "sio/message.h"

namespace strova {

class RunLoop;
class BaseStream;
class RemoteStream;
class SendStream;
class SignallingClient;
class SignalHttpCancel;

// The nine values an engine is constructed with.
struct EngineConfig {
  bool p2p = false;
  uint16_t min_port = 0;
  uint16_t max_port = 0;
  int32_t hw_acc = 0;
  bool use_ping_test = false;
  int32_t mode = 0;  // 0 own media servers, 1 the Lumo variant; peer-to-peer: the factory's mode
  bool data_double_trans = false;
  int32_t multi_trans_mode = 0;
  int32_t turn_mode = 0;
};

struct TransAddr {
  uint8_t first = 0;
  uint16_t second = 0;
  std::string ip;
};

struct ExtCandidateAddr {
  std::string ip;
  uint16_t port = 0;
};

// A socket.io client handed over for deferred deletion, with the function that deletes it.
struct RetiredSocketIo {
  void* client = nullptr;
  void (*deleter)(void*) = nullptr;
};

class MediaEngine : public quvix::IMediaEngine, public SignallingClientMsgObserver {
 public:
  explicit MediaEngine(const EngineConfig& config);
  ~MediaEngine() override;

  // quvix::IMediaEngine, in interface order.
  int UseExtBitrate(int mode) override;
  int RegisterMediaObserver(IMediaObserver* observer, void* userData) override;
  void SetSignalUrls(const char* urls) override;
  void SetLumoData(const char* data) override;
  int Join(int sdkAppId, const char* roomId, const char* userId, const char* userSig, int autoRecord,
           bool invisibility, const char* scheduleUrl) override;
  int Leave() override;
  int SignalLeave() override;
  bool IsJoined() override;
  int Connect2Peer(const char* peerUserId) override;
  int DisconnectPeer() override;
  int SetIceServers(const IceServerConfig* servers, int count) override;
  int SetPushParam(const char* channelId, const PushParam& param) override;
  int CreateLocalMediaChannel(const char* channelId, MediaChannelType type, bool external,
                              uint64_t deviceIndex) override;
  int DestroyLocalMediaChannel(const char* channelId) override;
  int Publish(const char* channelId) override;
  int Unpublish(const char* channelId) override;
  int SetLocalBitrate(const char* channelId, int bitrate) override;
  int Subscribe(const char* userId, const char* channelId) override;
  int Unsubscribe(const char* userId, const char* channelId) override;
  void SendExternalVideo(const VideoFrame& frame, const char* channelId) override;
  void SendExternalAudio(const AudioFrame& frame, const char* channelId) override;
  void SendExternalVideoPacket(const MediaPacket& packet, const char* channelId) override;
  void SendExternalAudioPacket(const MediaPacket& packet, const char* channelId) override;
  void StartLocalPreview(const char* channelId, void* window) override;
  void StopLocalPreview(const char* channelId) override;
  void StartRemotePreview(const char* userId, const char* channelId, void* window) override;
  void StopRemotePreview(const char* userId, const char* channelId) override;
  void StopAllRemotePreview() override;
  void SetSendSideBitrateEstimateType(int type) override;
  void MuteLocalMedia(const char* channelId, bool mute) override;
  void MuteRemoteMedia(const char* userId, const char* channelId, bool mute) override;
  void MuteAllRemoteMedia(bool video, bool mute) override;
  void SetRemoteAudioPlayout(bool play) override;
  int SendCustomDataViaDataChannel(const char* userId, const uint8_t* data, int length,
                                   const DataChannelParam* param) override;
  bool SendCustomDataViaSignal(const uint8_t* data, int length, const char* userId) override;
  void SetLocalRenderParam(const char* channelId, const RenderParam& param) override;
  void SetRemoteRenderParam(const char* userId, const char* channelId, const RenderParam& param) override;
  void SetReceiveMode(const char* userId, const int& mode) override;
  int GetDeviceStreams() override;
  int GetConstantCode() override;
  void AddTransAddr(uint8_t first, uint16_t second, const char* ip) override;
  void SetExternalCandidateAddr(const char* ip, uint16_t port) override;
  void SetDataChannelParam(const DataChannelParam& param) override;
  void UseExternalDecoder(bool use) override;
  IMediaDeviceManager* GetVideoDeviceManager() override;
  IMediaDesktopManager* GetDesktopManager() override;
  IMediaMicManager* GetMicManager() override;
  IMediaPlayoutManager* GetPlayoutManager() override;

  // Raises an engine event: posted to the loop, delivered there as JSON to the observer.
  void onEvent(const EngineEvent& event) override;
  // The ICE servers announced by the room or configured by SetIceServers; the first
  // non-empty list stays for the engine's lifetime.
  void onIceServer(std::vector<IceServerInfo> servers) override;
  // Takes ownership of a retired socket.io client; the clean-up timer deletes one per tick.
  void queueSocketIoForDeletion(void* client, void (*deleter)(void*));

  // What the room signalling client reports (MediaEngineSignalling.cpp, MediaEngineReload.cpp).
  // Each logs and raises its event on the calling thread and does its stream and observer work
  // in a task on the loop.
  void onCustomMessage(const std::string& srcUserId, const char* data, int length) override;
  void onUserJoined(const std::string& userId, bool success) override;
  void onUserLeaved(const std::string& userId) override;
  void onTrackPublish(const std::string& srcUserId, const std::string& mediaType, const std::string& trackId,
                      const std::string& sessionId) override;
  void onTrackUnpublish(const std::string& srcUserId, const std::string& mediaType,
                        const std::string& trackId, bool fromSync) override;
  void onTrackMute(const std::string& srcUserId, const std::string& mediaType, const std::string& trackId,
                   bool mute) override;
  int onInvite(const std::string& srcUserId) override;
  void onOffer(const std::string& srcUserId, const std::string& sdp) override;
  void onAnswer(const std::string& srcUserId, const std::string& sdp) override;
  void onCandidate(const std::string& srcUserId, const std::string& candidate) override;
  void onDisconnect(const std::string& srcUserId) override;
  void onSignalingState(int state) override;
  int getLocalStreamState() override;
  // Blocks until the loop has described the sending stream's channels into the message.
  void getTrackInfo(sio::message_ptr tracks) override;
  void onLocalStreamAnswer(const std::string& sdp) override;
  void onRemoteStreamAnswer(const std::string& userId, const std::string& sdp) override;
  void onKick(int code, const std::string& reason) override;
  // Hands out the statistics object of the last monitoring period, once.
  void getStats(sio::message_ptr& stats) override;
  void onReload(bool checkMedia) override;
  // Takes ownership of a retired socket.io client.
  void onDeleteSocketIo(sio::client* client) override;

  // Accessors for the streams and the signalling client.
  RunLoop* getRunLoop() const { return m_runLoop; }
  // The room signalling client, or null (engine's loop only).
  std::shared_ptr<SignallingClient> getSignallingClient() const { return m_sigalling; }
  // The sending stream (tools and benchmarks drive it directly).
  std::shared_ptr<BaseStream> getLocalStream() const { return m_localStream; }
  // The registered observer, and its user data in *userData (when not null), read together.
  IMediaObserver* getMediaObserver(void** userData = nullptr);
  bool isEngineDestroyed() const { return m_destroyed.load(); }
  bool hasLeft() const { return m_left.load(); }
  bool isLeaved() override { return m_left.load(); }
  std::vector<TransAddr> getTransAddrList();
  int getJoinSuccCount() const { return m_joinSuccCount.load(); }
  int getJoinFailCount() const { return m_joinFailCount.load(); }
  int getLeaveCount() const { return m_leaveCount.load(); }
  uint64_t getDcSenderId() const { return m_dcSenderId.load(); }
  const EngineConfig& config() const { return m_config; }
  std::string userId();
  std::string roomId();
  DataChannelParam dataChannelParam();
  size_t socketIoDeletionQueueSize();
  std::vector<IceServerInfo> iceServers();
  ExtCandidateAddr extCandidateAddr();

  // Hooks of the device managers: each posts its work to the loop.
  void setVideoCaptureIndex(const std::string& channelId, int index);
  void setAudioRecoderIndex(int index);
  void setAudioRecoderName(const std::string& name);
  void setAudioPlayOutIndex(int index);
  void setAudioPlayOutName(const std::string& name);
  // The playout device chosen by name (empty: none), for the peer-to-peer stream's playout.
  std::string audioPlayOutName();
  // The devices chosen so far (name empty: none by name), for the tracks made after the choice.
  struct DeviceChoice {
    std::string name;
    int index = 0;
  };
  DeviceChoice audioPlayOutChoice();
  DeviceChoice audioRecoderChoice();
  // Whether the peer-to-peer stream opens a playout for the peer's audio.
  bool playsRemoteAudio();
  // The screen choice is recorded by the desktop manager only; the engine does not act on it.
  void setDesktopIndex(const std::string& channelId, int64_t screenId);

 private:
  struct ObserverBinding {
    IMediaObserver* observer = nullptr;
    void* userData = nullptr;
  };

  bool canPost() const { return m_runLoop != nullptr && !m_destroyed.load(); }
  ObserverBinding observerBinding();
  // Calls f(observer, userData) when an observer is registered.
  template <typename F>
  void withObserver(F&& f) {
    ObserverBinding binding = observerBinding();
    if (binding.observer != nullptr) f(binding.observer, binding.userData);
  }
  // An event of the room with the own "userId" and the "roomId".
  EngineEvent roomEvent(int code);
  struct RoomIdentity {
    int sdkAppId = 0;
    std::string roomId;
    std::string userId;
  };
  RoomIdentity roomIdentity();
  std::string lumoData();
  void setObserverBinding(IMediaObserver* observer, void* userData);
  void initPeerConnection();
  bool createLocalStream();
  void createDeviceManagers();
  void monitorTick();
  void cleanupTick();
  void deliverEvent(const EngineEvent& event);
  void joinTask(const std::string& scheduleUrl);
  void announceLeave(const char* function);
  void leaveTask();
  void signalLeaveTask();
  void reloadTask(bool checkMedia);
  void reportJoinFailed(const std::string& userId);
  void kickTask();
  void closeAllConnections(const char* logAs);
  void teardownTask();
  void sendMassage2Server(const std::string& message, const std::string& userId);

  // Where the engine meets its streams and its signalling client (MediaEngineStreams.cpp).
  std::shared_ptr<BaseStream> makeLocalStream();
  bool localStreamIsPublisher() const;
  bool localStreamIsP2P() const;
  void deletePeerConnections(const std::shared_ptr<BaseStream>& stream);
  void detachChannels(const std::shared_ptr<BaseStream>& stream);
  bool startSignalling(const std::string& scheduleUrl);
  void leaveSignalling();
  void deleteSignalling();
  bool signallingRefetchAndJoin();
  bool signallingIsJoined();
  void signallingJoinOnSocketOpen();
  void signallingSyncUserList();
  void streamSetUserId(const std::shared_ptr<BaseStream>& stream, const std::string& userId);
  void streamSetLumoUserSig(const std::shared_ptr<BaseStream>& stream, const std::string& sig);
  void streamRecoveryIfNeed(const std::shared_ptr<BaseStream>& stream);
  void streamUserLeft(const std::shared_ptr<BaseStream>& stream, const std::string& userId);
  void remoteStreamResetSignalState(const std::shared_ptr<BaseStream>& stream);
  // False (with a warning line) when the channel would take the engine beyond kMaxRemoteUsers or
  // kMaxRemoteTracks.
  bool addRemoteChannel(const std::string& userId, const std::string& trackId, MediaChannelType type,
                        const std::string& sessionId);
  int streamState(const std::shared_ptr<BaseStream>& stream);
  void streamUnsubscribeChannel(const std::shared_ptr<BaseStream>& stream, const std::string& trackId);
  void streamGetTrackInfo(const std::shared_ptr<BaseStream>& stream, const sio::message_ptr& tracks);
  void streamSetRemoteAnswer(const std::shared_ptr<BaseStream>& stream, const std::string& sdp);
  void streamAutoReconnectCheck(const std::shared_ptr<BaseStream>& stream);
  std::shared_ptr<BaseStream> remoteStream(const std::string& userId);
  int streamCreateMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                               uint64_t deviceIndex);
  int streamDestroyMediaChannel(const std::string& channelId);
  void streamPublish(const std::string& channelId);
  void streamUnpublish(const std::string& channelId);
  int streamSetPushParam(const std::string& channelId, const PushParam& param);
  int streamSetLocalBitrate(const std::string& channelId, int bitrate);
  void streamUseExtBitrate(bool on);
  void streamSendVideo(const VideoFrame& frame, const char* channelId);
  void streamSendAudio(const AudioFrame& frame, const char* channelId);
  void streamSendPacket(const MediaPacket& packet, const char* channelId);
  void streamStartPreview(const std::shared_ptr<BaseStream>& stream, const std::string& channelId,
                          void* window);
  void streamStopPreview(const std::shared_ptr<BaseStream>& stream, const std::string& channelId);
  void streamSetRenderParam(const std::shared_ptr<BaseStream>& stream, const std::string& channelId,
                            const RenderParam& param);
  void streamMuteMedia(const std::shared_ptr<BaseStream>& stream, const std::string& channelId, bool mute);
  void streamMuteAllMedia(const std::shared_ptr<BaseStream>& stream, bool video, bool mute);
  void streamSetReceiveMode(const std::shared_ptr<BaseStream>& stream, int mode);
  void streamUseExternalDecoder(const std::shared_ptr<BaseStream>& stream, bool use);
  void streamSubscribe(const std::shared_ptr<BaseStream>& stream, const std::string& channelId);
  void streamUnsubscribe(const std::shared_ptr<BaseStream>& stream, const std::string& channelId);
  int streamSendMessage(const std::shared_ptr<BaseStream>& stream, const std::string& data,
                        const DataChannelParam& param);
  void streamSetDataChannelParam(const std::shared_ptr<BaseStream>& stream, const DataChannelParam& param);
  void streamSetBitrateEstimateType(int type);
  void streamSetIceServers(const std::vector<IceServerInfo>& servers);
  void streamSetExternalCandidateAddr(const ExtCandidateAddr& addr);
  int streamConnect2Peer(const std::string& peer);
  int streamDisconnectPeer();
  void streamPlayPeerAudio();
  void streamSetVideoCaptureIndex(const std::string& channelId, int index);
  void streamSetAudioRecoderIndex(int index);
  void streamSetAudioRecoderName(const std::string& name);
  void streamSetAudioPlayOutIndex(const std::shared_ptr<BaseStream>& stream, int index);
  void streamSetAudioPlayOutName(const std::shared_ptr<BaseStream>& stream, const std::string& name);
  void signallingSendCustomMsg(const std::string& data, const std::string& userId);
  void fillDataChannelStats(DataChannelStats& stats);
  void collectStreamStatistics();
  // Replaces the statistics object that getStats hands out next.
  void storeStatistics(sio::message_ptr stats);
  void checkSignallingLiveness();

  const EngineConfig m_config;

  std::mutex m_observerMutex;
  ObserverBinding m_observer;

  RunLoop* m_runLoop = nullptr;
  std::shared_ptr<BaseStream> m_localStream;
  // m_localStream as the SendStream it always is, set and cleared with it: the external media
  // calls reach it per frame without a cast or a reference count of their own.
  SendStream* m_sendStream = nullptr;
  std::map<std::string, std::shared_ptr<BaseStream>> m_remoteStreams;  // loop thread only
  size_t m_remoteTrackCount = 0;     // channels of all remote streams (loop thread only)
  size_t m_refusedRemoteTracks = 0;  // tracks refused at the limits (loop thread only)
  RepeatingTimer m_monitorTimer;
  RepeatingTimer m_cleanupTimer;

  // Room state: written by the room operations, read by tasks.
  std::mutex m_stateMutex;
  int m_sdkAppId = 0;
  std::string m_roomId;
  std::string m_userId;
  std::string m_userSig;
  int m_autoRecord = 0;
  bool m_invisibility = false;
  std::string m_signalUrls;
  std::string m_lumoData;
  std::string m_lumoUserSig;
  DataChannelParam m_dataChannelParam;
  ExtCandidateAddr m_extCandidateAddr;
  int m_playoutIndex = 0;
  std::string m_playoutName;
  int m_recoderIndex = 0;
  std::string m_recoderName;
  bool m_playRemoteAudio = true;

  std::shared_ptr<SignallingClient> m_sigalling;  // loop thread only
  // Cancels the signalling clients' scheduling requests when the engine is destroyed, so that its
  // loop, which may sit in one, is free for the teardown at once.
  std::shared_ptr<SignalHttpCancel> m_httpCancel;
  std::atomic<bool> m_hasSignalling{false};  // mirror of m_sigalling for other threads

  std::unique_ptr<IMediaDeviceManager> m_videoDeviceManager;
  std::unique_ptr<IMediaDesktopManager> m_desktopManager;
  std::unique_ptr<IMediaMicManager> m_micManager;
  std::unique_ptr<IMediaPlayoutManager> m_playoutManager;

  std::atomic<int> m_joinSuccCount{0};
  std::atomic<int> m_joinFailCount{0};
  std::atomic<int> m_leaveCount{0};
  std::atomic<int> m_leaveCountAtJoin{0};  // m_leaveCount when the join in force began
  // Makes each change of m_left that depends on the leave count one step with the leaves: a join
  // answer that compares the counts cannot overwrite a Leave or a kick that came meanwhile.
  std::mutex m_presenceMutex;
  std::vector<TransAddr> m_transAddrList;   // loop thread only
  std::vector<IceServerInfo> m_iceServers;  // loop thread only
  std::atomic<bool> m_left{true};
  std::atomic<bool> m_destroyed{false};
  std::atomic<bool> m_useExternalDecoder{false};
  std::atomic<bool> m_extBitrate{false};
  std::atomic<uint64_t> m_dcSenderId{0};
  int64_t m_lastUserListSync = 0;  // loop thread only

  std::mutex m_statsMutex;
  sio::message_ptr m_lastStats;  // built by the monitoring task, handed out once by getStats

  std::mutex m_socketMutex;
  std::deque<RetiredSocketIo> m_socketDeletionQueue;
};

}  // namespace strova
