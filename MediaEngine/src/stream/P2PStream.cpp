// The peer-to-peer stream's session: invite, offer, answer, candidates, hang-up and reconnection.
#include "stream/P2PStream.h"

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignallingClient.h"
#include "stream/SdpMask.h"
#include "track/MediaTrack.h"

namespace strova {

// One invite waiting for the observer's answer on the engine's loop.
struct P2PStream::InviteWait {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  bool accepted = true;

  void finish(bool accept) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    accepted = accept;
    cond.notify_all();
  }
};

P2PStream::P2PStream(const std::string& userId, MediaEngine* engine) : SendStream(userId, engine) {}

// The connection goes first: its threads call into this part's members.
P2PStream::~P2PStream() {
  beginDestruction();
  endInviteWaits();
}

std::string P2PStream::getUserId() { return peerId(); }

std::string P2PStream::peerId() {
  std::lock_guard<std::mutex> lock(m_peerMutex);
  return m_desPeerId;
}

void P2PStream::setPeerId(const std::string& peer) {
  {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    m_desPeerId = peer;
  }
  renewReceiveRoutes();
}

bool P2PStream::fromPeer(const std::string& srcUserId) {
  const std::string peer = peerId();
  if (srcUserId == peer) return true;
  LOG_WARN("srcUserId:" << logtext::OutsideId(srcUserId) << " != "
                        << " m_desPeerId:" << peer);
  return false;
}

void P2PStream::raiseSessionEvent(const std::string& userId, int sent, P2PSessionEvent event) {
  void* userData = nullptr;
  if (IMediaObserver* obs = observer(&userData))
    obs->onP2PSessionEvent(userId.c_str(), sent, event, userData);
}

// --- inviting side --------------------------------------------------------------------------

int P2PStream::connect2Peer(const std::string& peerUserId) {
  LOG_INFO("begin! connect to peer:" << logtext::Outside(peerUserId));
  postToEngine([this, peerUserId] { inviteTask(peerUserId); });
  return 0;
}

void P2PStream::inviteTask(const std::string& peer) {
  m_p2pInvited = true;
  m_inviteSent = false;
  setPeerId(peer);
  if (std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient()) {
    m_inviteSent = signalling->invite(peer);
    raiseSessionEvent(BaseStream::getUserId(), 1, kP2PInvite);
  } else {
    LOG_WARN("P2PStream::connect2Peer getSignalling nullptr! m_desPeerId:" << peer);
  }
  LOG_INFO("end!");
}

void P2PStream::onOffer(const std::string& srcUserId, const std::string& sdp) {
  if (!fromPeer(srcUserId)) return;
  postToEngine([this, sdp] { answerTask(sdp); });
}

void P2PStream::answerTask(const std::string& offer) {
  const std::string peer = peerId();
  raiseSessionEvent(peer, 0, kP2POffer);
  reGenPeerConnection(false);
  if (getPeerConnection() == nullptr) {
    LOG_ERROR("peer connect is nullptr, userId:" << logtext::OutsideId(BaseStream::getUserId()));
    return;
  }
  startAudioPlay();
  setRemoteSdp(offer, "offer");
  const std::string answer = createSDP("answer");
  if (std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient()) {
    signalling->answer(peer, answer);
    raiseSessionEvent(BaseStream::getUserId(), 1, kP2PAnswer);
  } else {
    LOG_WARN("P2PStream::onOffer getSignalling nullptr! m_desPeerId:" << peer);
  }
}

// --- invited side ---------------------------------------------------------------------------

int P2PStream::onInvite(const std::string& srcUserId) {
  LOG_INFO("onInvite from:" << logtext::OutsideId(srcUserId));
  if (m_destroyed.load() || m_engine == nullptr || m_engine->getRunLoop() == nullptr ||
      m_engine->isEngineDestroyed()) {
    return 0;
  }
  if (!askObserverToAccept(srcUserId)) return 1;
  setPeerId(srcUserId);
  postToEngine([this] { offerTask(); });
  return 0;
}

// The observer decides on the engine's loop while the caller waits. The wait ends with "accept"
// when the task cannot run: the loop is gone, or the signalling client that is waiting here is
// about to be deleted by the loop.
bool P2PStream::askObserverToAccept(const std::string& srcUserId) {
  RunLoop* loop = m_engine->getRunLoop();
  auto ask = [this, srcUserId] {
    void* userData = nullptr;
    IMediaObserver* obs = observer(&userData);
    return obs == nullptr || obs->onInvite(srcUserId.c_str(), userData);
  };
  if (loop->isWorkerThread()) return ask();
  auto wait = std::make_shared<InviteWait>();
  {
    std::lock_guard<std::mutex> lock(m_inviteMutex);
    if (m_inviteWaitsEnded) return true;
    m_inviteWaits.insert(wait);
  }
  // Finishes the wait when the task is dropped unrun as well.
  struct Completer {
    explicit Completer(std::shared_ptr<InviteWait> w) : wait(std::move(w)) {}
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;
    ~Completer() { wait->finish(true); }
    std::shared_ptr<InviteWait> wait;
  };
  auto completer = std::make_shared<Completer>(wait);
  loop->enqueue([completer, ask] { completer->wait->finish(ask()); });
  completer.reset();
  bool accepted = true;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cond.wait(lock, [&] { return wait->done; });
    accepted = wait->accepted;
  }
  std::lock_guard<std::mutex> lock(m_inviteMutex);
  m_inviteWaits.erase(wait);
  return accepted;
}

void P2PStream::endInviteWaits() {
  std::set<std::shared_ptr<InviteWait>> waits;
  {
    std::lock_guard<std::mutex> lock(m_inviteMutex);
    m_inviteWaitsEnded = true;
    waits = m_inviteWaits;
  }
  for (const auto& wait : waits) wait->finish(true);
}

void P2PStream::openInviteWaits() {
  std::lock_guard<std::mutex> lock(m_inviteMutex);
  m_inviteWaitsEnded = false;
}

void P2PStream::offerTask() {
  const std::string peer = peerId();
  raiseSessionEvent(peer, 0, kP2PInvite);
  reGenPeerConnection(true);
  if (getPeerConnection() == nullptr) {
    LOG_ERROR("peer connect is nullptr, userId:" << logtext::OutsideId(BaseStream::getUserId()));
    return;
  }
  LOG_INFO("EnableAudioPlayoutDevice");
  startAudioPlay();
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& [id, track] : m_channels) {
      track->m_hasPubOrSub = false;
      track->startTrack();
    }
  }
  const std::string offer = createSDP("offer");
  if (std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient()) {
    signalling->offer(peer, offer);
    raiseSessionEvent(BaseStream::getUserId(), 1, kP2POffer);
  } else {
    LOG_WARN("P2PStream::onInvite getSignalling nullptr! m_desPeerId:" << peer);
  }
}

void P2PStream::onAnswer(const std::string& srcUserId, const std::string& sdp) {
  if (!fromPeer(srcUserId)) return;
  postToEngine([this, sdp] { answerReceivedTask(sdp); });
}

void P2PStream::answerReceivedTask(const std::string& answer) {
  raiseSessionEvent(peerId(), 0, kP2PAnswer);
  startAudioPlay();
  setRemoteSdp(answer, "answer");
}

// --- candidates -----------------------------------------------------------------------------

void P2PStream::onCandidate(const std::string& srcUserId, const std::string& candidate) {
  if (!fromPeer(srcUserId)) return;
  LOG_INFO("srcUserId:" << logtext::OutsideId(srcUserId, 2)
                        << " candidate:" << logtext::OutsideShare(maskDescription(candidate), 2));
  postToEngine([this, candidate] {
    rtc::PeerConnectionInterface* connection = getPeerConnection();
    if (connection == nullptr) return;
    connection->AddIceCandidate(candidate);
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData)) {
      obs->onIceCandidate(peerId().c_str(), candidate.c_str(), false, userData);
    }
  });
}

void P2PStream::p2pGatherCandidate(const std::string& candidate) {
  LOG_INFO("candidate:" << logtext::Outside(maskDescription(candidate)));
  postToEngine([this, candidate] {
    std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient();
    if (!signalling) {
      LOG_WARN(
          "P2PStream::p2pGatherCandidate getSignalling nullptr! m_desPeerId:" << logtext::Outside(peerId()));
      return;
    }
    signalling->candidate(peerId(), candidate);
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData))
      obs->onIceCandidate(BaseStream::getUserId().c_str(), candidate.c_str(), false, userData);
  });
}

void P2PStream::p2pIceType(rtc::IceType type) {
  LOG_INFO("p2p use candidate type:" << static_cast<char>(type));
}

// --- hang-up and reconnection ---------------------------------------------------------------

int P2PStream::disconnectPeer() {
  postToEngine([this] { hangUpTask(); });
  return 0;
}

void P2PStream::hangUpTask() {
  const std::string peer = peerId();
  if (peer.empty()) {
    LOG_WARN("p2p dest peer is empty!");
    return;
  }
  LOG_INFO("disconnectPeer dstpeerId:" << peer
                                       << " mypeerId:" << logtext::OutsideId(BaseStream::getUserId()));
  m_p2pInvited = false;
  reGenPeerConnection(false);
  if (std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient()) {
    signalling->disconnect(peer);
    raiseSessionEvent(BaseStream::getUserId(), 1, kP2PDisconnect);
  } else {
    LOG_WARN("P2PStream::disconnectPeer getSignalling nullptr! m_desPeerId:" << peer);
  }
  setPeerId("");
}

void P2PStream::onDisconnect(const std::string& srcUserId) {
  if (!fromPeer(srcUserId)) return;
  onStateChanged(kPeerStateDisconnected);
  LOG_INFO("srcUserId:" << logtext::OutsideId(srcUserId));
  postToEngine([this] {
    raiseSessionEvent(peerId(), 0, kP2PDisconnect);
    reGenPeerConnection(false);
  });
}

// The peer answers an invite in its own time: the attempt counts as made once the invite is sent
// (or, on the invited side, once the new connection waits for the peer's next invite). An invite
// that could not leave (the signalling link was down as the connection failed, which is when links
// fail together) fails the attempt, and the next monitoring tick invites again: nobody would ever
// answer it, and the stream would wait at "reconnecting" for good.
bool P2PStream::doReconnect() {
  const std::string peer = peerId();
  LOG_INFO("p2p reconnect, p2pInvited:" << (m_p2pInvited ? 1 : 0)
                                        << " userId:" << logtext::OutsideId(BaseStream::getUserId())
                                        << " desUserId:" << peer);
  if (!m_p2pInvited) return true;
  m_inviteSent = false;
  connect2Peer(peer);  // on the engine's loop, as here, the invite task runs before this returns
  RunLoop* loop = m_engine->getRunLoop();
  const bool sent = m_inviteSent || loop == nullptr || !loop->isWorkerThread();
  onStateChanged(kPeerStateReconnecting);
  LOG_INFO("p2p reconnecting, m_desPeerId:" << peer);
  if (!sent)
    LOG_WARN("p2p reconnect invite was not sent, the next check invites again, m_desPeerId:" << peer);
  return sent;
}

// --- channels -------------------------------------------------------------------------------

int P2PStream::destroyMediaChannel(const std::string& channelId) {
  postToEngine([this, channelId] {
    std::shared_ptr<MediaTrack> track;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      auto it = m_channels.find(channelId);
      if (it == m_channels.end()) {
        LOG_ERROR("cannot find channelId:" << logtext::OutsideId(channelId));
        return;
      }
      track = it->second;
      m_channels.erase(it);
    }
    track->removeTrack();
  });
  return 0;
}

}  // namespace strova
