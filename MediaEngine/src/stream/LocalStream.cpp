/*
 * Publishes the local user's channels. The public calls post their work to the engine, where a
 * channel is checked, the connection is made ready, the track started and an SDP offer exchanged
 * for the server's answer; the outcome goes to the observer and out as an engine event. Two marks
 * drive this: m_pubChannels holds what the application wants published, and a track's
 * m_signalAddTrack tells whether the server has accepted it. Recovery and reconnection publish
 * again whatever is wanted.
 */
#include "stream/LocalStream.h"

#include "engine/EngineEvent.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "signalling/SignallingClient.h"
#include "track/MediaTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// Only the bits above the lowest four choose the codec: 0x12 gives 1 and so "h265", 0x20 gives 2
// and so "av1". Any other value means "h264".
const char* codecText(int codecWord) {
  switch (codecWord >> 4) {
    case 1:
      return "h265";
    case 2:
      return "av1";
    default:
      return "h264";
  }
}

}  // namespace

LocalStream::LocalStream(const std::string& userId, MediaEngine* engine) : SendStream(userId, engine) {}

// Called in this destructor, while virtual calls still reach this class; after the body ends they
// would go to the base class.
LocalStream::~LocalStream() { beginDestruction(); }

// Falls back to video for an unknown channel, so that report has a type to name even when
// publishing fails for want of a track.
int LocalStream::channelType(const std::string& channelId) {
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  return track ? track->getMediaChannelType() : kMediaChannelVideo;
}

void LocalStream::pubStream(const std::string& channelId) {
  LOG_INFO("streamId:" << logtext::OutsideId(userId()));
  postToEngine([this, channelId] {
    const int type = channelType(channelId);
    // The wish is recorded before the attempt and stays if the attempt fails, so recoveryIfNeed
    // and doReconnect can try again. rebuildPCIfNeed also needs it there already, to add this
    // channel's track to a new connection.
    m_pubChannels[channelId] = true;
    report(true, channelId, type, doPubStreamSync(channelId));
  });
}

void LocalStream::unpubStream(const std::string& channelId) {
  postToEngine([this, channelId] {
    const int type = channelType(channelId);
    m_pubChannels.erase(channelId);
    report(false, channelId, type, doUnpubStreamSync(channelId));
  });
}

// onPublish / onUnpublish and the engine event of the same result.
void LocalStream::report(bool publish, const std::string& channelId, int type, int result) {
  void* userData = nullptr;
  const std::string user = userId();
  const auto kind = static_cast<MediaChannelType>(type);
  // The observer is told first, then the event is raised, which happens even when there is no
  // observer.
  if (IMediaObserver* obs = observer(&userData)) {
    if (publish) {
      obs->onPublish(user.c_str(), channelId.c_str(), kind, result, userData);
    } else {
      obs->onUnpublish(user.c_str(), channelId.c_str(), kind, result, userData);
    }
  }
  EngineEvent event(publish ? EV_SIGNAL_PUBLISH : EV_SIGNAL_UNPUBLISH);
  event.setAttr("userId", user);
  event.setAttr("channelId", channelId);
  event.setAttr("type", type);
  event.setAttr("code", result);
  raiseEvent(event);
}

// Returns 0 only if the engine state allows the call and the channel has a track; a missing track
// gives -1005. The callers use findTrack's result without a null test on the strength of this.
int LocalStream::checkChannel(const std::string& channelId) {
  const int checked = checkEngineState(channelId, __PRETTY_FUNCTION__);
  if (checked != 0) return checked;
  if (!findTrack(channelId)) {
    LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
    return -1005;
  }
  return 0;
}

int LocalStream::doPubStreamSync(const std::string& channelId) {
  const int checked = checkChannel(channelId);
  if (checked != 0) return checked;
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  // A channel the server has already accepted counts as success without a new offer, which makes
  // repeated publishing harmless.
  if (track->m_signalAddTrack) {
    LOG_WARN("has pub strChannelId:" << logtext::OutsideId(channelId) << " unpub it");
    return 0;
  }
  // The connection must exist before the track starts and the offer is created.
  if (!rebuildPCIfNeed()) {
    LOG_ERROR("m_peerConnection is null");
    return -1008;
  }
  track->startTrack();
  return doSignalPubStream(channelId);
}

int LocalStream::doUnpubStreamSync(const std::string& channelId) {
  const int checked = checkChannel(channelId);
  if (checked != 0) return checked;
  findTrack(channelId)->stopTrack();
  const int result = doSignalUnpubStream(channelId);
  bool anyPublished = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& [id, track] : m_channels) anyPublished = anyPublished || track->m_signalAddTrack;
  }
  // The connection is closed with the last published channel: with two published, the first
  // unpublish keeps it and the second deletes it. The test comes after the signalling because
  // doSignalUnpubStream clears the track's flag and still needs the connection for its offer.
  if (!anyPublished) deletePeerConnection();
  return result;
}

int LocalStream::applyAnswer(const std::string& answer, const std::string& channelId) {
  if (takeServerAnswer(answer)) return 0;
  logRefusedAnswer(logFunctionName(__PRETTY_FUNCTION__), answer, userId(), channelId);
  return -1000;
}

// Sends an offer for the channel and applies the server's answer. The track is marked as published
// only when the answer was accepted, so a failed attempt can simply be repeated.
int LocalStream::doSignalPubStream(const std::string& channelId) {
  std::shared_ptr<SignallingClient> signalling;
  int code = 0;
  std::shared_ptr<MediaTrack> track = signalTarget(channelId, &signalling, &code);
  if (!track) return code;
  const std::string mediaType = mediaKindText(track->getMediaChannelType());
  const std::string codec = codecText(m_codecWord);
  LOG_INFO("publish streamId:" << logtext::OutsideId(channelId) << " m_pubSessionId:" << m_sessionId
                               << " codec:" << codec);
  const std::string offer = createSDP("offer");
  const std::string answer = signalling->publishMediaChannel(offer, channelId, mediaType, m_sessionId, codec);
  code = applyAnswer(answer, channelId);
  if (code == 0) track->m_signalAddTrack = true;
  return code;
}

int LocalStream::doSignalUnpubStream(const std::string& channelId) {
  std::shared_ptr<SignallingClient> signalling;
  int code = 0;
  std::shared_ptr<MediaTrack> track = signalTarget(channelId, &signalling, &code);
  if (!track) return code;
  // Cleared before the server is asked and not set again if the answer is refused, so the channel
  // counts as unpublished either way.
  track->m_signalAddTrack = false;
  const std::string mediaType = mediaKindText(track->getMediaChannelType());
  LOG_INFO("unpublish streamId:" << logtext::OutsideId(channelId) << " m_pubSessionId:" << m_sessionId);
  const std::string offer = createSDP("offer");
  return applyAnswer(signalling->unpublishMediaChannel(offer, channelId, mediaType), channelId);
}

// In mode 0 createPeerConnection provides the connection. In other modes the connection is
// generated anew, and the tracks have to be added to it again.
bool LocalStream::rebuildPCIfNeed() {
  if (m_config.mode == 0) return createPeerConnection(false);
  LOG_INFO("rebuild PC"
           << "userId:" << logtext::OutsideId(userId()));
  reGenPeerConnection(false);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The flags describe the previous connection, so all are cleared before the wanted tracks are
  // added; unwanted ones stay cleared.
  for (auto& [id, track] : m_channels) track->m_isAdded = false;
  for (auto& [id, track] : m_channels) {
    if (m_pubChannels.count(id)) track->addTrack();
  }
  return m_peerConnection != nullptr;
}

// Returns 0 at once; an unknown channel is only logged later, in the posted task. The signalling
// runs before the lock is taken, and the local shared_ptr keeps the track alive past its removal
// from the map.
int LocalStream::destroyMediaChannel(const std::string& channelId) {
  postToEngine([this, channelId] {
    std::shared_ptr<MediaTrack> track = findTrack(channelId);
    if (!track) {
      LOG_ERROR("cannot find channelId:" << logtext::OutsideId(channelId));
      return;
    }
    track->stopTrack();
    doSignalUnpubStream(channelId);
    track->removeTrack();
    track->stopPreview();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_channels.erase(channelId);
  });
  return 0;
}

void LocalStream::recoveryIfNeed() {
  postToEngine([this] {
    LOG_INFO("recoveryIfNeed userId:" << logtext::OutsideId(userId()));
    // Channels still marked as accepted return early from doPubStreamSync, so only the others are
    // offered again.
    for (const std::string& id : wantedChannels()) doPubStreamSync(id);
  });
}

// Returns true only if at least one channel is wanted and all of them were published; it stops at
// the first failure.
bool LocalStream::doReconnect() {
  LOG_INFO("doReconnect userId:" << logtext::OutsideId(userId()));
  const std::vector<std::string> channels = wantedChannels();
  for (const std::string& id : channels) {
    // Without this, doPubStreamSync would take the channel as already published and send no offer.
    if (std::shared_ptr<MediaTrack> track = findTrack(id)) track->m_signalAddTrack = false;
    if (doPubStreamSync(id) != 0) return false;
  }
  return !channels.empty();
}

// Works on a copy of the map so that m_mutex is not held during the signalling. m_pubChannels is
// left alone, so the channels remain wanted and a later recovery publishes them again.
void LocalStream::stopAllChannels() {
  std::map<std::string, std::shared_ptr<MediaTrack>> channels;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    channels = m_channels;
  }
  for (auto& [id, track] : channels) {
    track->stopTrack();
    doSignalUnpubStream(id);
  }
}

// Passes the connection's state on to the signalling client; without an engine or a client nothing
// happens.
void LocalStream::onPeerStateHook(PeerState state) {
  if (m_engine == nullptr) return;
  if (std::shared_ptr<SignallingClient> signalling = m_engine->getSignallingClient()) {
    signalling->setMediaState(static_cast<int>(state));
  }
}

// Lists the channels that both exist and are wanted. The ids are returned by value, so callers can
// publish them without holding the lock.
std::vector<std::string> LocalStream::wantedChannels() {
  std::vector<std::string> out;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& [id, track] : m_channels) {
    if (m_pubChannels.count(id)) out.push_back(id);
  }
  return out;
}

}  // namespace strova
