// The stream base: construction and destruction, settings, posting to the engine's loop,
// connection state and reconnection, and the connection's reports of tracks, key-frame
// requests, bandwidth and local address.
#include "stream/BaseStream.h"

#include "IMediaObserver.h"
#include "base/fnv1a.h"
#include "base/RunLoop.h"
#include "engine/EngineEvent.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "engine/RoomLimits.h"
#include "log/engine_log.h"
#include "signalling/SignallingClient.h"
#include "track/MediaTrack.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {

BaseStream::BaseStream(const std::string& userId, MediaEngine* engine) : m_userId(userId), m_engine(engine) {}

BaseStream::~BaseStream() { beginDestruction(); }

// The flag goes up before the connection is deleted, so reports that still arrive during the
// deletion return early in the callbacks that test m_destroyed, and postToEngine refuses new
// tasks. For a derived stream this runs more than once, as ~BaseStream calls it again.
void BaseStream::beginDestruction() {
  m_destroyed = true;
  LOG_INFO("delete peerconnetion");
  deletePeerConnection();
  LOG_INFO("delete peerconnetion end!");
}

// --- settings -------------------------------------------------------------------------------

void BaseStream::setStreamConfig(const StreamConfig& config) {
  m_config = config;
  // weak_from_this gives an empty reference while no shared pointer owns the stream. Set too
  // early, m_weakSelf would stay empty and notifyDeviceOpen would drop its reports.
  m_weakSelf = weak_from_this();
}

// At most the first four characters stay readable: "abcdefgh" becomes "abcd******". The six
// asterisks are fixed, so they do not tell the length, and a shorter text is taken as it is, since
// substr stops at the end.
std::string BaseStream::maskedUserSig(const std::string& sig) { return sig.substr(0, 4) + "******"; }

void BaseStream::setLumoUserSig(const std::string& userSig) {
  LOG_INFO("lumo user sig:" << maskedUserSig(userSig));
  m_lumoUserSig = userSig;
}

// Returns a copy made under the lock, so the caller's text stays whole when setOwnUserId replaces
// the name on another thread.
std::string BaseStream::getUserId() {
  std::lock_guard<std::mutex> lock(m_userIdMutex);
  return m_userId;
}

void BaseStream::setOwnUserId(const std::string& userId) {
  {
    std::lock_guard<std::mutex> lock(m_userIdMutex);
    m_userId = userId;
  }
  // Called after the name mutex is released: std::mutex is not recursive, so reading the name
  // through getUserId during the renewal would deadlock if it were still held.
  renewReceiveRoutes();
}

void BaseStream::useExternalDecoder(bool use) {
  m_externalDecoder = use;
  LOG_INFO("user external decode:" << (use ? 1 : 0));
}

void BaseStream::setIceServers(std::vector<IceServerInfo>) {}

// --- engine access --------------------------------------------------------------------------

bool BaseStream::postToEngine(std::function<void()> fn) {
  if (m_destroyed.load()) return false;
  if (m_engine == nullptr || m_engine->getRunLoop() == nullptr || m_engine->isEngineDestroyed()) return false;
  // The lock gives nothing once the last shared reference is gone, so a stream already in its
  // destructor cannot be handed to the loop again.
  std::shared_ptr<BaseStream> self = weak_from_this().lock();
  if (!self) return false;
  // Callers capture a raw this in fn; the self captured beside it is what keeps that pointer valid
  // until the task has run. The true returned below means the task was handed over, not that it
  // has finished.
  m_engine->getRunLoop()->post([self, fn = std::move(fn)] { fn(); });
  return true;
}

void BaseStream::raiseEvent(const EngineEvent& event) {
  if (m_engine != nullptr) m_engine->onEvent(event);
}

// Without an engine userData is left untouched, which is why callers that pass a variable set it
// to null first.
IMediaObserver* BaseStream::observer(void** userData) {
  return m_engine == nullptr ? nullptr : m_engine->getMediaObserver(userData);
}

// The lock covers only the reading of the pointer. m_peerConnection keeps the ownership, so the
// result must not be used after the connection is deleted or replaced.
rtc::PeerConnectionInterface* BaseStream::getPeerConnection() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_peerConnection.get();
}

// The shared reference returned keeps the track alive for the caller even if its channel leaves
// the map meanwhile.
std::shared_ptr<MediaTrack> BaseStream::findTrack(const std::string& channelId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_channels.find(channelId);
  return it == m_channels.end() ? nullptr : it->second;
}

void BaseStream::putTrack(const std::string& channelId, const std::shared_ptr<MediaTrack>& track) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A track already stored under this id is replaced, and the map's reference to the old one is
  // dropped.
  m_channels[channelId] = track;
}

// code is written only on failure, so the caller sets its success value beforehand. signalling is
// always written, and it can hold a client even though null is returned, when only the channel is
// missing.
std::shared_ptr<MediaTrack> BaseStream::signalTarget(const std::string& channelId,
                                                     std::shared_ptr<SignallingClient>* signalling,
                                                     int* code) {
  *signalling = m_engine ? m_engine->getSignallingClient() : nullptr;
  if (!*signalling) {
    LOG_ERROR("signalling is nullptr userId:" << logtext::OutsideId(userId(), 2)
                                              << " channelId:" << logtext::OutsideId(channelId, 2));
    *code = -1001;
    return nullptr;
  }
  std::shared_ptr<MediaTrack> track = findTrack(channelId);
  if (!track) {
    LOG_ERROR("can't find channelId:" << logtext::OutsideId(channelId));
    *code = -1005;
  }
  return track;
}

int BaseStream::checkEngineState(const std::string& channelId, const char* caller) {
  // Tested before the destroyed state, so an engine that has both left and been destroyed gives
  // -1002, not -1007. A null engine counts as left.
  if (m_engine == nullptr || m_engine->hasLeft()) {
    STROVA_LOG_AS(kLogError, logFunctionName(caller), "has leaved trackId:" << logtext::OutsideId(channelId));
    return -1002;
  }
  if (m_engine->isEngineDestroyed()) {
    STROVA_LOG_AS(kLogError, logFunctionName(caller),
                  "engine is distroyed trackId:" << logtext::OutsideId(channelId));
    return -1007;
  }
  return 0;
}

// out may be null when the caller only asks whether the ssrc is known. The entry is copied under
// the lock because the table can change as soon as it is released.
bool BaseStream::ssrcInfo(uint32_t ssrc, SsrcInfo* out) {
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  auto it = m_ssrcInfos.find(ssrc);
  if (it == m_ssrcInfos.end()) return false;
  if (out != nullptr) *out = it->second;
  return true;
}

void BaseStream::onUserleave(const std::string& userId) {
  // The duplicate windows are keyed by this hash of the user id, not by the text. Erasing a user
  // who has no window does nothing.
  const uint64_t hash = fnv1a64(userId);
  LOG_INFO("user leaved, userId:" << logtext::OutsideId(userId, 2) << " hash:" << hash
                                  << " myUserId:" << logtext::OutsideId(m_userId, 2));
  std::lock_guard<std::mutex> lock(m_dedupMutex);
  m_dedupWindows.erase(hash);
}

// --- state ----------------------------------------------------------------------------------

void BaseStream::OnConnectionStateChange(int state) {
  LOG_INFO("new_state :" << state);
  if (m_destroyed.load()) {
    LOG_INFO("peerconnect has destroyed");
    return;
  }
  // Only the five states below are passed on; another value returns without touching m_state or
  // telling the observer.
  PeerState mapped;
  switch (state) {
    case rtc::kConnectionNew:
      mapped = kPeerStateNew;
      break;
    case rtc::kConnectionConnecting:
      mapped = kPeerStateConnecting;
      break;
    case rtc::kConnectionConnected:
      mapped = kPeerStateConnected;
      break;
    case rtc::kConnectionDisconnected:
      mapped = kPeerStateDisconnected;
      break;
    case rtc::kConnectionFailed:
      mapped = kPeerStateFailed;
      break;
    default:
      return;
  }
  onStateChanged(mapped);
}

void BaseStream::onStateChanged(PeerState state) {
  postToEngine([this, state] { stateTask(state); });
}

// Runs on the engine's loop and keeps two states apart: m_state is what the stream is in,
// m_notifiedState what the observer last heard. They can differ because reconnect sets m_state
// directly and some changes are held back from the observer.
void BaseStream::stateTask(PeerState state) {
  if (state != m_state.load()) {
    if (state == kPeerStateDisconnected || state == kPeerStateFailed) {
      LOG_WARN(
          "disconnect from peer: "
          " m_state:"
          << state);
    }
    m_state = state;
    // The subclass hears of each change of m_state made here, before the observer and also when
    // the observer is not told.
    onPeerStateHook(state);
  }
  // Hides repeated attempts from the observer. For the sequence failed, reconnecting, failed,
  // reconnecting, connected it hears failed, reconnecting, connected: the second failed is dropped
  // because reconnecting was the last state told, and the second reconnecting equals it.
  if (state == m_notifiedState || (m_notifiedState == kPeerStateReconnecting && state == kPeerStateFailed)) {
    return;
  }
  m_notifiedState = state;
  notifyPeerState(state);
}

void BaseStream::notifyPeerState(PeerState state) {
  void* userData = nullptr;
  IMediaObserver* obs = observer(&userData);
  if (obs == nullptr) return;
  // The local copy keeps the pointer from c_str valid for the whole call.
  const std::string user = getUserId();
  obs->onPeerConnectionState(user.c_str(), state, userData);
}

void BaseStream::autoReconnectCheck() {
  // Only a failed stream is rebuilt here; a disconnected one is left alone until its state becomes
  // failed.
  if (m_state.load() != kPeerStateFailed) return;
  if (!reconnectWanted()) return;
  reconnect();
}

bool BaseStream::reconnect() {
  LOG_INFO("start reconnect userId:" << logtext::OutsideId(m_userId));
  // On the engine's loop this task runs at once, so m_state is already reconnecting before the new
  // connection is made. Were it run after the attempt, it would overwrite the failed state set
  // below, and autoReconnectCheck would not try again.
  onStateChanged(kPeerStateReconnecting);
  bool started = reGenPeerConnection(false);
  if (!started) {
    LOG_WARN("reconnect could not create a peer connection, next check retries, userId:"
             << logtext::OutsideId(m_userId));
  } else if (!doReconnect()) {
    // A connection that was not (or not wholly) negotiated would sit at "reconnecting" for ever:
    // it goes, and the next check makes another.
    LOG_WARN("reconnect attempt failed, next check retries, userId:" << logtext::OutsideId(m_userId));
    deletePeerConnection();
    started = false;
  }
  // Failed again: the observer keeps hearing "reconnecting" until an attempt connects.
  if (!started) m_state = kPeerStateFailed;
  // Raised for failed attempts as well as for started ones; the event itself does not carry the
  // result.
  EngineEvent event(EV_MEDIA_AUTO_RECONNECT);
  event.setLevel(3);
  event.setAttr("userId", getUserId());
  raiseEvent(event);
  return started;
}

// The old connection goes before the new one is made, so a false result leaves the stream with no
// connection at all, not with the old one.
bool BaseStream::reGenPeerConnection(bool sendSide) {
  LOG_INFO("begin!");
  deletePeerConnection();
  const bool created = createPeerConnection(sendSide);
  LOG_INFO("end!");
  return created;
}

// --- other reports of the connection --------------------------------------------------------

void BaseStream::OnTrack(const rtc::TrackInfo& track, const rtc::CodecInfo& codec) {
  LOG_INFO("onTrack ssrc:" << track.ssrc << " trackId:" << logtext::OutsideId(track.track_id));
  if (m_destroyed.load()) return;
  // Read before m_ssrcMutex is taken, so the name mutex is never locked inside it here.
  const std::string receiveName = getUserId();
  {
    // The entry is made on the connection's thread at once, not in the posted task, which expects
    // to find it and only settles its channel and kind.
    std::lock_guard<std::mutex> lock(m_ssrcMutex);
    bool made = false;
    SsrcInfo& info = farEndSsrc(track.ssrc, &made);
    if (made) {
      setReceiveChannel(info, track.track_id, receiveName);
      info.kind = track.kind != 0 ? kMediaChannelVideo : kMediaChannelAudio;
      LOG_INFO("new track ssrc:" << track.ssrc << ", trackId:" << logtext::OutsideId(track.track_id));
    } else {
      setReceiveChannel(info, track.track_id, receiveName);
      // A known ssrc announced again starts a new run of RTP timestamps on the same output
      // timeline. With lastRtpTimestamp at -1 the jump from the old run is not taken for elapsed
      // time.
      info.firstPacket = true;
      info.lastRtpTimestamp = -1;
      // Moves the timeline 20 ms on so that it continues past the last output: 5000 becomes 5020,
      // which is also the new base, with 0 ticks counted from there. A value of 0 means not
      // started and stays 0.
      if (info.outputTimestampMs != 0) info.outputTimestampMs += 20;
      info.timelineBaseMs = info.outputTimestampMs;
      info.timelineTicks = 0;
      LOG_INFO("track find ssrc:" << track.ssrc << ", trackId:" << logtext::OutsideId(track.track_id));
    }
  }
  (void)codec;
  // The track is captured by value, since the task may run after the callback's reference has
  // ended.
  postToEngine([this, track] { trackTask(track); });
}

SsrcInfo& BaseStream::farEndSsrc(uint32_t ssrc, bool* made) {
  auto it = m_ssrcInfos.find(ssrc);
  *made = it == m_ssrcInfos.end();
  if (*made) {
    // Room is made before the insertion, so the new entry, whose lastUse is still 0, takes no part
    // in the choice. With 256 entries one goes and the count returns to 256.
    if (m_ssrcInfos.size() >= kMaxFarEndTracks) dropLeastRecentSsrc(ssrc);
    it = m_ssrcInfos.emplace(ssrc, SsrcInfo{}).first;
  }
  // The counter is raised first, so a far-end entry gets at least 1 and 0 stays the mark of the
  // stream's own entries, which dropLeastRecentSsrc skips.
  it->second.lastUse = ++m_ssrcUses;
  return it->second;
}

void BaseStream::dropLeastRecentSsrc(uint32_t described) {
  // Only the far end's entries go: the sending stream's own (never used here) stay.
  auto oldest = m_ssrcInfos.end();
  // Looks for the smallest nonzero lastUse: among 0, 7 and 3 the entry with 3 is erased.
  for (auto entry = m_ssrcInfos.begin(); entry != m_ssrcInfos.end(); ++entry) {
    if (entry->second.lastUse == 0) continue;
    if (oldest == m_ssrcInfos.end() || entry->second.lastUse < oldest->second.lastUse) oldest = entry;
  }
  // Reached when no entry has been used by the far end; nothing is erased and the new ssrc is
  // still added by the caller.
  if (oldest == m_ssrcInfos.end()) return;
  m_ssrcInfos.erase(oldest);
  // Built only for the log line: it names the new ssrc that needed the room, not the one erased.
  rtc::TrackInfo track;
  track.ssrc = described;
  warnFarEndTracks("ssrc beyond the limit, the least recently used one forgotten", track, ++m_evictedSsrcs);
}

bool BaseStream::admitFarEndChannel(const rtc::TrackInfo& track) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // With 255 channels the track is admitted as the 256th; with 256 it is refused. The lock ends
    // before the warning is written, and m_refusedChannels is atomic because it is counted outside
    // it.
    if (m_channels.size() < kMaxFarEndTracks) return true;
  }
  warnFarEndTracks("channel beyond the limit, refused", track, ++m_refusedChannels);
  return false;
}

void BaseStream::warnFarEndTracks(const char* what, const rtc::TrackInfo& track, size_t count) {
  if (!refusalWorthALine(count)) return;
  LOG_WARN("far end " << what << ", " << kMaxFarEndTracks << " kept, ssrc:" << track.ssrc
                      << " trackId:" << logtext::OutsideId(track.track_id) << " (" << count << " so far)");
}

void BaseStream::trackTask(const rtc::TrackInfo& track) {
  std::string channelId = track.track_id;
  int kind = track.kind != 0 ? kMediaChannelVideo : kMediaChannelAudio;
  // m_channels is written only on the engine's loop, where this task runs, so it is read here
  // without m_mutex.
  auto named = m_channels.find(track.track_id);
  if (named != m_channels.end()) {
    named->second->setSsrc(track.ssrc);
    // The report tells only video from audio, so a matching channel's own, finer kind takes
    // precedence.
    kind = named->second->getMediaChannelType();
  } else {
    // With no channel of the track's id, the first of the same kind takes the ssrc. The map is
    // sorted by id: for a video track "t9" and channels "a1" (audio), "v1" and "v2" (video), it
    // goes to "v1". If none fits, channelId remains the track's own id.
    for (auto& [id, mediaTrack] : m_channels) {
      if (mediaTrack->getMediaChannelType() != kind) continue;
      mediaTrack->setSsrc(track.ssrc);
      channelId = id;
      LOG_INFO("onTrack ssrc:" << track.ssrc << ", trackId:" << logtext::OutsideId(track.track_id, 2)
                               << ", realTrackId:" << logtext::OutsideId(channelId, 2));
      break;
    }
  }
  EngineEvent event(EV_SSRC_CHANGE);
  event.setLevel(1);
  event.setAttr("userId", getUserId());
  event.setAttr("channelId", channelId);
  event.setAttr("trackId", track.track_id);
  event.setAttr("ssrc", std::to_string(track.ssrc));
  event.setAttr("type", kind);
  // Raised before m_ssrcMutex is taken, so the engine's handling of the event never runs under
  // that lock.
  raiseEvent(event);
  std::lock_guard<std::mutex> lock(m_ssrcMutex);
  auto it = m_ssrcInfos.find(track.ssrc);
  // The entry OnTrack made can be gone by now, if newer ssrcs pushed it out before this task ran.
  if (it == m_ssrcInfos.end()) {
    LOG_ERROR("can't find track ssrc:" << track.ssrc << ", trackId:" << logtext::OutsideId(track.track_id, 2)
                                       << ", channelId:" << logtext::OutsideId(channelId, 2));
    return;
  }
  it->second.channelId = channelId;
  it->second.kind = kind;
  LOG_INFO("track find ssrc:" << track.ssrc << ", trackId:" << logtext::OutsideId(track.track_id, 2)
                              << ", channelId:" << logtext::OutsideId(channelId, 2));
}

void BaseStream::OnRequestPLI(uint32_t ssrc) {
  LOG_INFO("pil request ssrc:" << ssrc);
  if (m_destroyed.load()) return;
  postToEngine([this, ssrc] { requestKeyFrameTask(ssrc); });
}

// Runs on the engine's loop and asks only for the first channel carrying the ssrc; an ssrc without
// a channel is ignored.
void BaseStream::requestKeyFrameTask(uint32_t ssrc) {
  for (auto& [id, track] : m_channels) {
    if (track->ssrc() != ssrc) continue;
    track->increaseCounter();
    if (IMediaObserver* obs = observer(nullptr)) obs->onRequestKeyFrame(id.c_str());
    return;
  }
}

void BaseStream::OnBitrateEstimateChanged(int bitrate) {
  LOG_INFO("OnBitrateEstimateChanged:" << bitrate);
  if (m_destroyed.load()) return;
  // The observer is looked up when the task runs, not when it is posted, so the estimate goes to
  // whichever observer is set by then.
  postToEngine([this, bitrate] {
    void* userData = nullptr;
    if (IMediaObserver* obs = observer(&userData)) obs->onBitrateEstimateChanged(userData, bitrate);
  });
}

void BaseStream::OnLocalAddressChanged(const rtc::LocalAddress& address) {
  if (m_destroyed.load()) return;
  // The default address and port mean that nothing was reported yet: the first report is only
  // stored. Later ones raise the event without being compared with the stored address.
  if (m_localAddr.ip == "0.0.0.0" && m_localAddr.port == 0) {
    m_localAddr = StreamLocalAddr{address.type, address.port, address.ip};
    return;
  }
  EngineEvent event(EV_WEBRTC_MUTIL_TRANS_CHANNEL_CHANGE);
  event.setLevel(2);
  event.setAttr("userId", getUserId());
  event.setAttr("old_ip", m_localAddr.ip);
  event.setAttr("old_port", std::to_string(m_localAddr.port));
  event.setAttr("new_ip", address.ip);
  event.setAttr("new_port", std::to_string(address.port));
  raiseEvent(event);
  // Stored last, because the event above still needs the previous address as its old values.
  m_localAddr = StreamLocalAddr{address.type, address.port, address.ip};
}

// --- device-open reports -------------------------------------------------------------------

void BaseStream::notifyDeviceOpen(const char* what, int32_t code, const std::string& device, int32_t channels,
                                  int32_t sampleRate, int width, int height) {
  // Copied into a string because the task outlives this call and must not depend on the caller's
  // pointer.
  const std::string kind = what;
  // A device opens on its own thread, possibly while the stream is being torn down: the report is
  // posted whenever the engine has a loop, and holds the stream only if it is still owned.
  if (m_engine == nullptr || m_engine->getRunLoop() == nullptr) return;
  std::shared_ptr<BaseStream> self = m_weakSelf.lock();
  if (!self) return;
  m_engine->getRunLoop()->post([self, kind, code, device, channels, sampleRate, width, height] {
    void* userData = nullptr;
    IMediaObserver* obs = self->observer(&userData);
    if (obs == nullptr) return;
    // info points into the task's own copy of the device name, so the pointer is good only during
    // the observer's call.
    DeviceInfo info{device.c_str(), width, height, channels, sampleRate};
    const std::string user = self->getUserId();
    // Any kind other than "mic" and "playout" is reported as a camera.
    if (kind == "mic") {
      obs->onInitMic(user.c_str(), code, &info, userData);
    } else if (kind == "playout") {
      obs->onInitPlayOut(user.c_str(), code, &info, userData);
    } else {
      obs->onInitCamera(user.c_str(), code, &info, userData);
    }
  });
}

void BaseStream::onOpenAudioCapture(const std::string& channelId, int32_t code, const std::string& device,
                                    int32_t channels, int32_t sampleRate) {
  LOG_INFO("open audio capture, channelId=" << logtext::OutsideId(channelId) << ", code=" << code
                                            << ", deviceName=" << device << ", channel=" << channels
                                            << ", sample_rate=" << sampleRate);
  // Audio devices have no picture size, so width and height go out as 0.
  notifyDeviceOpen("mic", code, device, channels, sampleRate, 0, 0);
}

void BaseStream::onOpenAudioPlay(const std::string& channelId, int32_t code, const std::string& device,
                                 int32_t channels, int32_t sampleRate) {
  LOG_INFO("open audio play, channelId=" << logtext::OutsideId(channelId) << ", code=" << code
                                         << ", deviceName=" << device << ", channel=" << channels
                                         << ", sample_rate=" << sampleRate);
  notifyDeviceOpen("playout", code, device, channels, sampleRate, 0, 0);
}

void BaseStream::onOpenVideoCapture(const std::string& channelId, int code, const std::string& device,
                                    int width, int height) {
  LOG_INFO("open video capture, channelId=" << logtext::OutsideId(channelId) << ", code=" << code
                                            << ", deviceName=" << device << ", width=" << width
                                            << ", height=" << height);
  // The observer's DeviceInfo is shared by all device kinds, so a camera report fills the audio
  // fields with the fixed values 1 and 48000.
  notifyDeviceOpen("camera", code, device, 1, 48000, width, height);
}

// Received media belong to the stream classes that use them.
void BaseStream::OnReceivedFrame(uint32_t, rtc::EncodedFrame&) {}

int BaseStream::OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) { return 0; }

}  // namespace strova
