#pragma once
// The room signalling client of one engine: scheduling (which signalling server), the room's socket.io
// session (join, rejoin, leave, reconnection), and the room's requests and events, reported to the
// engine through SignallingClientMsgObserver.
//
// Threads: the engine's task thread constructs, configures, joins, leaves, sends requests and destroys;
// the socket.io network thread runs the listeners, server events and acknowledgements. Flags, counts and
// times are atomics; the media server address has its own mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sio/client.h"
#include "sio/message.h"
#include "sio/socket.h"
#include "signalling/SignalHttpClient.h"
#include "signalling/SignallingClientMsgObserver.h"
#include "signalling/SignallingUrl.h"

namespace strova {

// The monotonic clock in milliseconds.
int64_t getSteadyTimeMs();

class SignallingClient {
 public:
  using AckHandler = std::function<void(const sio::message_list&)>;

  SignallingClient(const std::string& userSig, uint32_t sdkAppId, const std::string& roomId,
                   const std::string& userId, int mode, int autoRecord, bool invisibility,
                   const std::string& scheduleUrls, const std::string& version);
  ~SignallingClient();
  SignallingClient(const SignallingClient&) = delete;
  SignallingClient& operator=(const SignallingClient&) = delete;

  // Record and entry.
  void setObserver(SignallingClientMsgObserver* observer) { m_observer = observer; }
  // Hands one server event to its handler, as the room socket does ("userJoin", "trackPublish", ...);
  // unknown names are ignored.
  void onServerEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                     sio::message_list& ack);
  void setLocalAddr(const std::vector<std::string>& addrs, uint16_t port);
  void setMediaState(int state);
  void setSignalUrls(const std::string& urls);
  void setLumoData(const std::string& data);
  std::string nextLocalAddr();
  int64_t getLastReconnectTime() const { return m_lastReconnectTime.load(); }
  int64_t getLastStatsTime() const { return m_lastStatsTime.load(); }
  bool Join();
  bool parsDns(const std::string& host, uint16_t port);

  // Scheduling. The scheduling requests end at once when the token is cancelled (the engine cancels it
  // when it is destroyed); the client has a token of its own until one is set.
  void setHttpCancel(std::shared_ptr<SignalHttpCancel> cancel) { m_httpCancel = std::move(cancel); }
  bool getConfig();
  bool schedueGetConfig(const std::string& localIp);

  // Room session.
  void initSocketIo();
  void unInitSocketIo();
  void joinOnSocketOpen();
  void leave();
  bool sendRequest(const std::string& name, const sio::message_list& payload, const AckHandler& ack);
  bool isJoined() const { return m_joined.load() && m_socketOpen.load(); }

  // Room roster.
  struct TrackRecord {
    std::string trackId;
    std::string userId;
    std::string sessionId;
    std::string mediaType;
  };
  using TrackMap = std::map<std::string, TrackRecord>;  // track id → record
  using Roster = std::map<std::string, TrackMap>;       // remote user id → tracks
  void syncUserList();
  void syncUserInfo(const sio::message_ptr& data);
  void syncTracksInfo(Roster roster);
  Roster roster() const;
  // Whether the roster has userId in the room with trackId published.
  bool publishesTrack(const std::string& userId, const std::string& trackId) const;

  // Media channel requests. The four SDP requests wait up to 3000 ms for their answer ("" on failure).
  std::string publishMediaChannel(const std::string& sdp, const std::string& trackId,
                                  const std::string& mediaType, const std::string& sessionId,
                                  const std::string& preferCodec);
  std::string unpublishMediaChannel(const std::string& sdp, const std::string& trackId,
                                    const std::string& mediaType);
  std::string subcribeMediaChannel(const std::string& sdp, const std::string& remoteUserId,
                                   const std::string& remoteTrackId, const std::string& localTrackId);
  std::string unsubcribeMediaChannel(const std::string& sdp, const std::string& remoteUserId,
                                     const std::string& remoteTrackId, const std::string& localTrackId);
  bool muteMediaChannel(const std::string& userId, const std::string& trackId, const std::string& mediaType);
  bool unMuteMediaChannel(const std::string& userId, const std::string& trackId,
                          const std::string& mediaType);
  std::string pubSessionId() const { return m_pubSessionId; }

  // Custom data and peer negotiation; "srcUserId" names the addressee.
  void SendCustomMsg(const std::string& text, const std::string& userId);
  // False when the invite could not leave (not joined, or the socket is not open).
  bool invite(const std::string& peerId);
  void offer(const std::string& peerId, const std::string& sdp);
  void answer(const std::string& peerId, const std::string& sdp);
  void candidate(const std::string& peerId, const std::string& candidateLine);
  void disconnect(const std::string& peerId);

  // Read access for the engine and the tests.
  std::string currentSignalUrl() const { return m_signalUrl; }
  std::vector<std::string> signalUrls() const { return m_signllingUrls; }
  std::vector<std::string> scheduleUrls() const { return m_schedueUrl; }
  int signalUrlIndex() const { return m_signalUrlIndex; }
  bool useSignalUrlDirect() const { return m_useSignalUrlDirect; }
  bool isTls() const { return m_tls.load(); }
  bool hasSocketIo() const { return m_client != nullptr; }
  int localAddrIndex() const { return m_localAddrIndex.load(); }
  std::string mediaServer() const;

 private:
  using EventHandler = void (SignallingClient::*)(const std::string& name, const sio::message_ptr& data,
                                                  bool needAck, sio::message_list& ack);

  static const std::vector<std::pair<std::string, EventHandler>>& serverEvents();
  SignallingClientMsgObserver* observer() const { return m_observer.load(); }
  void makeSocketIo();
  void closeSocketIo(bool withUserIdInLog);
  void setMediaServer(const std::string& address);
  void report(const EngineEvent& event);

  // socket.io listeners (network thread).
  void onOpen();
  void onFailed();
  void onClose();
  void onReconnecting();
  void onReconnect(unsigned attempts, unsigned delayMs);
  void onSocketOpen(const std::string& nsp);
  void onSocketClose(const std::string& nsp);
  void onError(const sio::message_ptr& message);
  void onJoinAck(const sio::message_list& ack);
  void onLeaveAck(const sio::message_list& ack);
  void clearRoster();
  size_t rosterTrackCount() const;  // m_rosterMutex held

  // The four waiting requests: one answer slot each, matched by sequence number.
  enum AnswerKind { kPublish = 0, kUnpublish, kSubscribe, kUnsubscribe, kAnswerKinds };
  std::string waitForAnswer(AnswerKind kind, const std::string& event, const sio::message_ptr& payload);
  void onAnswerAck(AnswerKind kind, uint64_t seq, const sio::message_list& ack);
  void abortWaitingRequests();
  // Sends an event whose acknowledgement is only logged, per element ("<name> success srcUserId:" ...);
  // false when the socket is not open and nothing was sent.
  bool sendLoggedRequest(const std::string& event, const std::string& name, const sio::message_ptr& payload,
                         const std::string& peerId, int successLevel);
  bool guardJoinedAndOpen(const char* function) const;
  bool guardJoined(const char* function) const;
  void handlePeerEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                       sio::message_list& ack);
  void handleTrackEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                        sio::message_list& ack);

  // Server events (network thread).
  void onInvite(const std::string& name, const sio::message_ptr& data, bool needAck, sio::message_list& ack);
  void onOffer(const std::string& name, const sio::message_ptr& data, bool needAck, sio::message_list& ack);
  void onAnswer(const std::string& name, const sio::message_ptr& data, bool needAck, sio::message_list& ack);
  void onDisconnect(const std::string& name, const sio::message_ptr& data, bool needAck,
                    sio::message_list& ack);
  void onCandidate(const std::string& name, const sio::message_ptr& data, bool needAck,
                   sio::message_list& ack);
  void onUserjoin(const std::string& name, const sio::message_ptr& data, bool needAck,
                  sio::message_list& ack);
  void onUserleave(const std::string& name, const sio::message_ptr& data, bool needAck,
                   sio::message_list& ack);
  void onTrackPublish(const std::string& name, const sio::message_ptr& data, bool needAck,
                      sio::message_list& ack);
  void onTrackUnpublish(const std::string& name, const sio::message_ptr& data, bool needAck,
                        sio::message_list& ack);
  void onTrackMute(const std::string& name, const sio::message_ptr& data, bool needAck,
                   sio::message_list& ack);
  void onTrackUnmute(const std::string& name, const sio::message_ptr& data, bool needAck,
                     sio::message_list& ack);
  void onGetStats(const std::string& name, const sio::message_ptr& data, bool needAck,
                  sio::message_list& ack);
  void onCustomData(const std::string& name, const sio::message_ptr& data, bool needAck,
                    sio::message_list& ack);
  void onKick(const std::string& name, const sio::message_ptr& data, bool needAck, sio::message_list& ack);

  const std::string m_userSig;
  const uint32_t m_sdkAppId;
  const std::string m_roomId;
  const std::string m_userId;
  std::string m_signalUrl;  // the address the current socket.io client was made for
  std::vector<std::string> m_signllingUrls;
  int m_signalUrlIndex = 0;
  mutable std::mutex m_mediaServerMutex;
  std::string m_mediaServer;  // guarded by m_mediaServerMutex
  const std::string m_version;
  std::vector<std::string> m_schedueUrl;
  std::shared_ptr<SignalHttpCancel> m_httpCancel = std::make_shared<SignalHttpCancel>();
  std::string m_pubSessionId;
  const int m_mode;
  const int m_autoRecord;
  const bool m_invisibility;
  std::atomic<SignallingClientMsgObserver*> m_observer{nullptr};
  std::atomic<bool> m_joined{false};
  std::mutex m_ackMutex;
  std::condition_variable m_ackCond;
  std::unique_ptr<sio::client> m_client;
  sio::socket_ptr m_socket;
  std::atomic<bool> m_socketOpen{false};
  const std::string m_namespace = "/lumolite";
  std::atomic<int> m_reconnectCount{0};
  std::atomic<bool> m_tls{false};
  std::atomic<bool> m_left{false};
  std::atomic<bool> m_hasJoined{false};  // has_joined_
  std::atomic<int64_t> m_lastStatsTime;
  std::atomic<int64_t> m_lastReconnectTime{0};
  std::atomic<int> m_mediaState{0};  // media_state_
  std::vector<std::string> m_localAddrs;
  uint16_t m_localPort = 0;
  struct AnswerSlot {
    uint64_t waiting = 0;  // sequence number of the request waiting now (0: none)
    bool answered = false;
    std::string sdp;
  };
  AnswerSlot m_answers[kAnswerKinds];  // guarded by m_ackMutex
  uint64_t m_requestSeq = 0;           // guarded by m_ackMutex
  uint64_t m_abortGeneration = 0;      // guarded by m_ackMutex; moved by reconnection and destruction
  std::atomic<int> m_localAddrIndex{0};
  mutable std::mutex m_rosterMutex;  // held only inside the roster code, never across observer calls
  Roster m_roster;                   // guarded by m_rosterMutex; at most kMaxRemoteUsers and kMaxRemoteTracks
  size_t m_refusedUsers = 0;         // guarded by m_rosterMutex: "userJoin" refused at the limit
  size_t m_refusedTracks = 0;        // guarded by m_rosterMutex: "trackPublish" refused at the limit
  bool m_useSignalUrlDirect = false;
  std::string m_lumoData;
};

}  // namespace strova
