#pragma once
// The one stream of a peer-to-peer engine: it sends the engine's local channels and receives the
// peer's media on one connection that it negotiates directly with that peer through the room
// signalling client (invite, offer, answer, candidate, disconnect). The inviter answers, the
// invitee offers. Messages whose sender is not the current peer are dropped.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "stream/SendStream.h"

namespace strova {

class P2PStream : public SendStream {
 public:
  P2PStream(const std::string& userId, MediaEngine* engine);
  ~P2PStream() override;

  // --- session (caller's thread; the work is posted to the engine's loop) ---
  int connect2Peer(const std::string& peerUserId);
  int disconnectPeer();
  // Engine's loop: opens the playout of the peer's audio now when a peer is connected or asked.
  void playPeerAudio();

  // --- the peer's messages (the signalling client's network thread) ---
  // 0 accepted, 1 refused by the observer.
  int onInvite(const std::string& srcUserId);
  void onOffer(const std::string& srcUserId, const std::string& sdp);
  void onAnswer(const std::string& srcUserId, const std::string& sdp);
  void onCandidate(const std::string& srcUserId, const std::string& candidate);
  void onDisconnect(const std::string& srcUserId);
  // Ends every invite still waiting for the loop and answers later ones at once, as when no task
  // can run; the engine calls it before it deletes its signalling client, whose network thread
  // may be the one waiting. openInviteWaits undoes it for a new client.
  void endInviteWaits();
  void openInviteWaits();

  // --- BaseStream ---
  void OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo& codec) override;
  void setIceServers(std::vector<IceServerInfo> servers) override;
  void setExternalCandidateAddr(const std::string& ip, uint16_t port) override;
  std::string getUserId() override;
  bool playsReceivedAudio() override;
  void setupCreatePeerConnection(rtc::Configuration& config, bool sendSide) override;
  void afterCreatePeerConnection(rtc::PeerConnectionInterface* connection, bool sendSide) override;
  void fillTrackStats(RTCTrackStats& entry, const rtc::TrackStatsRecord& report) override;
  bool doReconnect() override;
  int destroyMediaChannel(const std::string& channelId) override;
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& frame) override;
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& frame) override;

  // True while this side invited the current session (engine's loop).
  bool invited() const { return m_p2pInvited; }

 private:
  struct InviteWait;

  std::string peerId();
  void setPeerId(const std::string& peer);
  // False (after the WARN line) when src is not the current peer.
  bool fromPeer(const std::string& srcUserId);
  void raiseSessionEvent(const std::string& userId, int sent, P2PSessionEvent event);
  void inviteTask(const std::string& peer);
  void offerTask();
  void answerTask(const std::string& offer);
  void answerReceivedTask(const std::string& answer);
  void hangUpTask();
  void startAudioPlay();
  void p2pGatherCandidate(const std::string& candidate);
  void p2pIceType(rtc::IceType type);
  void addRemoteChannelInternal(const std::string& channelId, int32_t kind);
  void remoteTrackTask(const rtc::TrackInfo& track);
  std::vector<rtc::IceServerInfo> resolvedIceServers();
  bool askObserverToAccept(const std::string& srcUserId);

  std::mutex m_peerMutex;  // guards the two below
  std::string m_desPeerId;
  rtc::ExtCandidateAddr m_extCandidateAddr;
  bool m_p2pInvited = false;                // engine's loop only
  bool m_inviteSent = false;                // engine's loop only: whether the last invite left
  std::vector<IceServerInfo> m_iceServers;  // engine's loop only
  std::mutex m_inviteMutex;
  std::set<std::shared_ptr<InviteWait>> m_inviteWaits;
  bool m_inviteWaitsEnded = false;
};

}  // namespace strova
