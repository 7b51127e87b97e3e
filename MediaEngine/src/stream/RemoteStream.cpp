// The receiving stream's channels and subscriptions: offers and answers through the room
// signalling client, the connection policy, and the subscriptions served again after a
// reconnection or a new publication.
#include "stream/RemoteStream.h"

#include "IMediaObserver.h"
#include "engine/EngineEvent.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "signalling/SignallingClient.h"
#include "track/AudioTrack.h"
#include "track/MediaTrack.h"
#include "track/VideoTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

RemoteStream::RemoteStream(const std::string& remoteUserId, MediaEngine* engine)
    : BaseStream(remoteUserId, engine) {}

RemoteStream::~RemoteStream() { beginDestruction(); }

// --- channels and session -------------------------------------------------------------------

void RemoteStream::addChannel(const std::string& channelId, MediaChannelType type) {
  if (findTrack(channelId)) return;
  const std::string user = userId();
  LOG_INFO("add channel, userId=" << logtext::OutsideId(user, 2)
                                  << ", channelId=" << logtext::OutsideId(channelId, 2) << ", type=" << type);
  std::shared_ptr<MediaTrack> track;
  if (type == kMediaChannelAudio) {
    track = std::make_shared<AudioTrack>(user, channelId, this);
  } else if (type == kMediaChannelVideo || type == kMediaChannelScreen) {
    track = std::make_shared<VideoTrack>(type, user, channelId, this);
  } else {
    LOG_ERROR("unknown MediaChannelType:" << type);
    return;
  }
  putTrack(channelId, track);
}

void RemoteStream::setSubSessionId(const std::string& sessionId) {
  LOG_INFO("remote stream sessionId:" << logtext::Outside(sessionId));
  if (sessionId.empty() || sessionId == m_subSessionId) return;
  if (!m_subSessionId.empty()) {
    LOG_INFO("remote stream sessionId:" << logtext::OutsideShare(m_subSessionId, 2)
                                        << " change to:" << logtext::OutsideShare(sessionId, 2));
    reGenPeerConnection(false);
  }
  m_subSessionId = sessionId;
}

int RemoteStream::channelType(const std::string& channelId) {
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  return track ? track->getMediaChannelType() : kMediaChannelVideo;
}

// --- queued operations ----------------------------------------------------------------------

void RemoteStream::subStream(const std::string& channelId) {
  LOG_INFO("streamId:" << logtext::OutsideId(userId()));
  postToEngine([this, channelId] {
    const int type = channelType(channelId);
    m_subChannels[channelId] = true;
    const int result = doSubStreamSync(channelId);
    const std::string user = userId();
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData)) {
      obs->onSubscribe(user.c_str(), channelId.c_str(), static_cast<MediaChannelType>(type), result,
                       userData);
    }
    LOG_INFO("sub stream, userId=" << logtext::OutsideId(user, 2)
                                   << ", channelId=" << logtext::OutsideId(channelId, 2) << ", type=" << type
                                   << ", ret=" << result);
    raiseSubscribeEvent(true, "user sub", channelId, type, result);
  });
}

void RemoteStream::unsubStream(const std::string& channelId) {
  postToEngine([this, channelId] {
    const int type = channelType(channelId);
    if (std::shared_ptr<MediaTrack> track = findTrack(channelId)) track->enableTrack(false);
    const int result = doUnsubStreamSync(channelId);
    // The wish goes even when the media server could not be told.
    m_subChannels.erase(channelId);
    const std::string user = userId();
    LOG_INFO("unsub stream, userId=" << logtext::OutsideId(user, 2)
                                     << ", channelId=" << logtext::OutsideId(channelId, 2)
                                     << ", type=" << type << ", ret=" << result);
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData)) {
      obs->onUnsubscribe(user.c_str(), channelId.c_str(), static_cast<MediaChannelType>(type), result,
                         userData);
    }
    raiseSubscribeEvent(false, "user unsub", channelId, type, result);
  });
}

void RemoteStream::internalSubStreamIfNeed(const std::string& channelId) {
  postToEngine([this, channelId] {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    const std::string user = userId();
    if (m_subChannels.count(channelId) == 0 || !track || (track->m_signalAddTrack && track->m_isAdded)) {
      LOG_INFO_COUNTED("internal sub stream skip, no need, userId="
                       << logtext::OutsideId(user, 2) << ", channelId=" << logtext::OutsideId(channelId, 2));
      return;
    }
    const int result = doSubStreamSync(channelId);
    LOG_INFO("internal sub stream, userId=" << logtext::OutsideId(user, 2) << ", channelId="
                                            << logtext::OutsideId(channelId, 2) << ", ret=" << result);
    raiseSubscribeEvent(true, "auto sub", channelId, -1, result);
  });
}

void RemoteStream::internalUnsubStream(const std::string& channelId) {
  postToEngine([this, channelId] {
    const int result = doUnsubStreamSync(channelId);
    LOG_INFO("internal unsub stream, userId=" << logtext::OutsideId(userId(), 2) << ", channelId="
                                              << logtext::OutsideId(channelId, 2) << ", ret=" << result);
    raiseSubscribeEvent(false, "auto unsub", channelId, -1, result);
  });
}

void RemoteStream::channelSignalStateUpdate(const std::string& channelId, bool state) {
  postToEngine([this, channelId, state] {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    if (!track) return;
    track->m_signalAddTrack = state;
    LOG_INFO_COUNTED("channel signal state change, userId="
                     << logtext::OutsideId(userId(), 2) << ", channelId=" << logtext::OutsideId(channelId, 2)
                     << ", state=" << (state ? 1 : 0));
  });
}

void RemoteStream::channelSignalStateUpdateAll(bool state) {
  postToEngine([this, state] {
    LOG_INFO("channel signal state change all, userId=" << logtext::OutsideId(userId())
                                                        << ", state=" << (state ? 1 : 0));
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& [id, track] : m_channels) track->m_signalAddTrack = state;
  });
}

// "type" is left out (type < 0) for the automatic steps.
void RemoteStream::raiseSubscribeEvent(bool subscribe, const std::string& reason,
                                       const std::string& channelId, int type, int code) {
  EngineEvent event(subscribe ? EV_SIGNAL_SUBSCRIBE : EV_SIGNAL_UNSUBSCRIBE);
  event.setAttr("reason", reason);
  event.setAttr("userId", userId());
  event.setAttr("channelId", channelId);
  if (type >= 0) event.setAttr("type", type);
  event.setAttr("code", code);
  raiseEvent(event);
}

// --- subscription steps ---------------------------------------------------------------------

int RemoteStream::checkEngine(const std::string& channelId) {
  return checkEngineState(channelId, __PRETTY_FUNCTION__);
}

int RemoteStream::doSubStreamSync(const std::string& channelId) {
  const int checked = checkEngine(channelId);
  if (checked != 0) return checked;
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  if (!track) {
    LOG_INFO("can't find channelId: " << logtext::OutsideId(channelId) << ", waiting!");
    return -1005;
  }
  if (track->m_signalAddTrack) {
    LOG_WARN("skip, has sub channelId:" << logtext::OutsideId(channelId));
    return 0;
  }
  if (connectionDropped()) {
    // A new connection, on which every wanted channel the user publishes is subscribed (this one
    // among them): its offer is what the media server answers now.
    LOG_INFO("connection dropped, reconnect for channelId:" << logtext::OutsideId(channelId, 2)
                                                            << " userId:" << logtext::OutsideId(userId(), 2));
    reconnect();
    return track->m_signalAddTrack ? 0 : -1000;
  }
  if (!rebuildPCIfNeed()) {
    LOG_ERROR("m_peerConnection is null");
    return -1008;
  }
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    auto it = m_ssrcInfos.find(track->ssrc());
    if (it != m_ssrcInfos.end()) {
      LOG_INFO("reset first flag:" << logtext::OutsideId(channelId));
      it->second.firstPacket = true;
    }
  }
  track->startTrack();
  return doSignalSubscribe(channelId);
}

int RemoteStream::doUnsubStreamSync(const std::string& channelId) {
  const int checked = checkEngine(channelId);
  if (checked != 0) return checked;
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  if (!track) {
    LOG_INFO("can't find channelId:" << logtext::OutsideId(channelId));
    return -1005;
  }
  track->stopTrack();
  const int result = doSignalUnsubscribe(channelId);
  if (!anySignalled()) deletePeerConnection();
  return result;
}

bool RemoteStream::anySignalled() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& [id, track] : m_channels) {
    if (track->m_signalAddTrack) return true;
  }
  return false;
}

int RemoteStream::doSignalSubscribe(const std::string& channelId) {
  std::shared_ptr<SignallingClient> signalling;
  int code = 0;
  std::shared_ptr<MediaTrack> track = signalTarget(channelId, &signalling, &code);
  if (!track) return code;
  const std::string localTrackId = track->getTrackId();
  const std::string offer = createSDP("offer");
  LOG_INFO("sub streamId:" << logtext::OutsideId(channelId, 2)
                           << " localChannelId:" << logtext::OutsideId(localTrackId, 2));
  const std::string user = userId();
  const std::string answer = signalling->subcribeMediaChannel(offer, user, channelId, localTrackId);
  if (takeServerAnswer(answer)) {
    track->m_signalAddTrack = true;
    return 0;
  }
  logRefusedAnswer(logFunctionName(__PRETTY_FUNCTION__), answer, user, channelId);
  if (!signalling->isJoined()) {
    LOG_ERROR("not joined setSignalAddTrack true for auto reconnect"
              << " userId:" << logtext::OutsideId(user, 2)
              << " channelId:" << logtext::OutsideId(channelId, 2));
    track->m_signalAddTrack = true;
  }
  return -1000;
}

int RemoteStream::doSignalUnsubscribe(const std::string& channelId) {
  std::shared_ptr<SignallingClient> signalling = m_engine ? m_engine->getSignallingClient() : nullptr;
  const std::string user = userId();
  if (!signalling) {
    LOG_ERROR("signalling is nullptr userId:" << logtext::OutsideId(user, 2)
                                              << " channelId:" << logtext::OutsideId(channelId, 2));
    return -1001;
  }
  const int state = m_state.load();
  if (state != kPeerStateConnected) {
    LOG_ERROR("peer state:" << state
                            << " is not connect now, not allow unsub, userId:" << logtext::OutsideId(user, 2)
                            << " channelId:" << logtext::OutsideId(channelId, 2));
    return -1010;
  }
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  if (!track) {
    LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
    return -1005;
  }
  track->m_signalAddTrack = false;
  const std::string localTrackId = track->getTrackId();
  const std::string offer = createSDP("offer");
  LOG_INFO("unsub streamId:" << logtext::OutsideId(channelId, 2)
                             << " localChannelId:" << logtext::OutsideId(localTrackId, 2));
  const std::string answer = signalling->unsubcribeMediaChannel(offer, user, channelId, localTrackId);
  if (takeServerAnswer(answer)) return 0;
  logRefusedAnswer(logFunctionName(__PRETTY_FUNCTION__), answer, user, channelId);
  return -1000;
}

bool RemoteStream::rebuildPCIfNeed() {
  if (m_config.mode == 0) return createPeerConnection(false);
  LOG_INFO("rebuild PC"
           << "userId:" << logtext::OutsideId(userId()));
  reGenPeerConnection(false);
  {
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    m_ssrcInfos.clear();
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (auto& [id, track] : m_channels) track->m_isAdded = false;
  for (auto& [id, track] : m_channels) {
    if (m_subChannels.count(id)) track->addTrack();
  }
  return m_peerConnection != nullptr;
}

void RemoteStream::setupCreatePeerConnection(rtc::Configuration& config, bool) {
  setupRecvPeerConnection(config);
  config.turn_enabled = m_config.lumo_turn_mode == 1 ? 1 : 0;
  LOG_INFO("Remote Stream use turn mode:" << m_config.lumo_turn_mode);
}

bool RemoteStream::connectionDropped() {
  const int state = m_state.load();
  // A connection just made (a new session id replaced the old one) has no far end yet.
  return state == kPeerStateFailed || (state == kPeerStateDisconnected && m_hasFarEnd.load());
}

std::vector<std::string> RemoteStream::channelsToRestore() {
  std::map<std::string, std::shared_ptr<MediaTrack>> channels;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    channels = m_channels;
  }
  std::shared_ptr<SignallingClient> signalling = m_engine ? m_engine->getSignallingClient() : nullptr;
  const std::string user = userId();
  std::vector<std::string> out;
  for (const auto& [id, track] : channels) {
    const bool wanted = m_subChannels.count(id) != 0 && signalling && signalling->publishesTrack(user, id);
    if (track->m_signalAddTrack || wanted) out.push_back(id);
  }
  return out;
}

bool RemoteStream::reconnectWanted() { return !channelsToRestore().empty(); }

bool RemoteStream::doReconnect() {
  const std::string user = userId();
  LOG_INFO("doReconnect userId:" << logtext::OutsideId(user));
  const std::vector<std::string> channels = channelsToRestore();
  for (const std::string& id : channels) {
    std::shared_ptr<MediaTrack> track = findTrack(id);
    if (!track) continue;
    track->m_signalAddTrack = false;
    track->startTrack();
    const int result = doSignalSubscribe(id);
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData)) {
      obs->onSubscribe(user.c_str(), id.c_str(), static_cast<MediaChannelType>(track->getMediaChannelType()),
                       result, userData);
    }
    if (result < 0) return false;
  }
  // Nothing subscribed: the new connection would never connect.
  return !channels.empty();
}

void RemoteStream::stopAllChannels() {
  std::map<std::string, std::shared_ptr<MediaTrack>> channels;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    channels = m_channels;
  }
  for (auto& [id, track] : channels) {
    track->stopTrack();
    doSignalUnsubscribe(id);
  }
}

}  // namespace strova
