// Where the engine meets its streams, its room signalling client and its device managers.
// A server-mode engine's sending stream is a LocalStream, a peer-to-peer engine's its P2PStream.
// Each function below is the single place that drives one of those objects, so the engine's
// operations keep their checks, logs, events and queueing.
#include "engine/MediaEngine.h"
#include "engine/RoomLimits.h"
#include "log/engine_log.h"
#include "signalling/SignallingClient.h"
#include "stream/BaseStream.h"
#include "stream/P2PStream.h"
#include "stream/LocalStream.h"
#include "stream/RemoteStream.h"
#include "strova_api.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// Carries the engine's operations to the stream or client object that performs them, with a
// dynamic cast deciding whether a stream is of the right kind. Where the kind does not fit, most
// operations do nothing or return a negative code. startSignalling creates the client in
// m_sigalling and deleteSignalling drops it; the signalling helpers between them use the pointer
// unchecked, so callers test it first. Remote streams live in m_remoteStreams by user id, are made
// by addRemoteChannel and are counted in m_remoteTrackCount. The periodic work at the end gathers
// statistics and reloads signalling that has gone silent.
std::shared_ptr<SendStream> asSendStream(const std::shared_ptr<BaseStream>& stream) {
  return std::dynamic_pointer_cast<SendStream>(stream);
}

// Null for a null pointer or another kind of stream, which is how publishing comes to have no
// effect on a P2PStream.
std::shared_ptr<LocalStream> asLocalStream(const std::shared_ptr<BaseStream>& stream) {
  return std::dynamic_pointer_cast<LocalStream>(stream);
}

// The raw pointer owns nothing: it is valid only while a shared_ptr to the stream is held
// somewhere. A null stream gives null, so callers need one test for both cases.
P2PStream* asP2P(const std::shared_ptr<BaseStream>& stream) { return dynamic_cast<P2PStream*>(stream.get()); }

RemoteStream* asRemote(const std::shared_ptr<BaseStream>& stream) {
  return dynamic_cast<RemoteStream*>(stream.get());
}

}  // namespace

// The stream settings of this engine's connections: the sending stream's, or a remote stream's
// (no double transmission, multi-transmission or TURN).
static StreamConfig streamConfigOf(const EngineConfig& config, bool remote = false) {
  StreamConfig out;
  out.min_port = config.min_port;
  out.max_port = config.max_port;
  out.use_ping_test = config.use_ping_test ? 1 : 0;
  out.mode = config.mode;
  // The decoding choice is for the remote streams; the sending stream decodes in software.
  if (remote) {
    out.hw_acc = config.hw_acc;
    // Returning here leaves the three settings below at the defaults of StreamConfig for remote
    // streams.
    return out;
  }
  out.data_doule_trans = config.data_double_trans ? 1 : 0;
  out.multi_trans_mode = config.multi_trans_mode;
  out.lumo_turn_mode = config.turn_mode;
  return out;
}

// A server-mode engine's sending stream is its LocalStream, a peer-to-peer engine's its P2PStream.
std::shared_ptr<BaseStream> MediaEngine::makeLocalStream() {
  // The stream is configured and returned but not stored: putting it into m_localStream is up to
  // the caller. It takes the user id known now, which startSignalling replaces when a later join
  // brings another.
  std::shared_ptr<BaseStream> stream;
  if (m_config.p2p) {
    stream = std::make_shared<P2PStream>(userId(), this);
  } else {
    stream = std::make_shared<LocalStream>(userId(), this);
  }
  stream->setStreamConfig(streamConfigOf(m_config));
  stream->setDataChannelParam(dataChannelParam());
  return stream;
}

bool MediaEngine::localStreamIsPublisher() const { return asLocalStream(m_localStream) != nullptr; }

bool MediaEngine::localStreamIsP2P() const { return asP2P(m_localStream) != nullptr; }

// Returns null for an unknown user. The shared pointer keeps the stream alive for the caller even
// if the map entry is removed meanwhile.
std::shared_ptr<BaseStream> MediaEngine::remoteStream(const std::string& userId) {
  auto it = m_remoteStreams.find(userId);
  return it == m_remoteStreams.end() ? nullptr : it->second;
}

// A stream's channels are withdrawn at the media server (publications and subscriptions) before
// its connection goes.
void MediaEngine::deletePeerConnections(const std::shared_ptr<BaseStream>& stream) {
  stream->stopAllChannels();
  stream->deletePeerConnection();
}

void MediaEngine::detachChannels(const std::shared_ptr<BaseStream>& stream) { stream->detachChannels(); }

// The join task's signalling client: made with the room's parameters, configured, then asked for
// a signalling address; the room's answer arrives through the observer face. False when no
// address could be had (the client stays).
bool MediaEngine::startSignalling(const std::string& scheduleUrl) {
  std::string userSig, signalUrls, lumo, lumoSig;
  int autoRecord = 0;
  bool invisibility = false;
  // Taken before the block below because roomIdentity() locks m_stateMutex itself; calling it
  // inside that block would deadlock.
  const RoomIdentity room = roomIdentity();
  {
    // The settings are copied and the lock is released before the client is used. Its calls can
    // report back on this same thread, and handlers such as onUserJoined take m_stateMutex again.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    userSig = m_userSig;
    autoRecord = m_autoRecord;
    invisibility = m_invisibility;
    signalUrls = m_signalUrls;
    lumo = m_lumoData;
    lumoSig = m_lumoUserSig;
  }
  // The sending stream may have been made before this join, with the user id of that time, so it
  // is given the current one first.
  if (m_localStream) streamSetUserId(m_localStream, room.userId);
  auto client = std::make_shared<SignallingClient>(userSig, static_cast<uint32_t>(room.sdkAppId), room.roomId,
                                                   room.userId, m_config.p2p ? 2 : 1, autoRecord,
                                                   invisibility, scheduleUrl, GetStrovaVersion());
  // Stored before getConfig() is tried, so a client that finds no address is still held here, and
  // the next join task deletes it.
  m_sigalling = client;
  m_hasSignalling = true;
  // deleteSignalling ends the invite waits of the stream, which outlives the client, so they are
  // opened again for each new client.
  if (P2PStream* p2p = asP2P(m_localStream)) p2p->openInviteWaits();
  client->setObserver(this);
  client->setHttpCancel(m_httpCancel);
  // An empty list is not passed on; the client then has only the scheduleUrl from its constructor,
  // which joinTask may have passed as empty if Join got none.
  if (!signalUrls.empty()) client->setSignalUrls(signalUrls);
  const std::vector<TransAddr> addrs = getTransAddrList();
  if (!addrs.empty()) {
    std::vector<std::string> ips;
    for (const TransAddr& addr : addrs) ips.push_back(addr.ip);
    client->setLocalAddr(ips, 0);
  }
  if (!lumo.empty()) {
    client->setLumoData(lumo);
    if (m_localStream) streamSetLumoUserSig(m_localStream, lumoSig);
  }
  // The client joins only after it has an address. On false, joinTask sets m_left back and tells
  // the observer that the join failed.
  if (!client->getConfig()) return false;
  client->Join();
  return true;
}

// Needs a client: both leave tasks return early when m_sigalling is null.
void MediaEngine::leaveSignalling() { m_sigalling->leave(); }

// A reload's fresh start: new signalling addresses, then a new connection and join.
bool MediaEngine::signallingRefetchAndJoin() {
  // The same client object is used again, so its observer and the settings made in startSignalling
  // stay in force.
  if (!m_sigalling->getConfig()) return false;
  m_sigalling->Join();
  return true;
}

bool MediaEngine::signallingIsJoined() { return m_sigalling->isJoined(); }

void MediaEngine::signallingJoinOnSocketOpen() { m_sigalling->joinOnSocketOpen(); }

void MediaEngine::signallingSyncUserList() { m_sigalling->syncUserList(); }

void MediaEngine::deleteSignalling() {
  // An invite may hold the client's network thread waiting for this loop; it ends first.
  if (P2PStream* p2p = asP2P(m_localStream)) p2p->endInviteWaits();
  // From here on, tasks that test m_sigalling skip their signalling work. m_hasSignalling is kept
  // in step with the pointer, here and in startSignalling.
  m_sigalling.reset();
  m_hasSignalling = false;
}

// -2 means that there is no sending stream to ask; other values come from the stream itself.
// streamDestroyMediaChannel and streamSetPushParam follow the same rule.
int MediaEngine::streamCreateMediaChannel(const std::string& channelId, MediaChannelType type, bool external,
                                          uint64_t deviceIndex) {
  auto stream = asSendStream(m_localStream);
  return stream ? stream->createMediaChannel(channelId, type, external, deviceIndex) : -2;
}

int MediaEngine::streamDestroyMediaChannel(const std::string& channelId) {
  auto stream = asSendStream(m_localStream);
  return stream ? stream->destroyMediaChannel(channelId) : -2;
}

// Only a LocalStream publishes to the media server. For a missing stream or a P2PStream the call
// does nothing, and the caller is not told; streamUnpublish behaves the same way.
void MediaEngine::streamPublish(const std::string& channelId) {
  if (auto stream = asLocalStream(m_localStream)) stream->pubStream(channelId);
}

void MediaEngine::streamUnpublish(const std::string& channelId) {
  if (auto stream = asLocalStream(m_localStream)) stream->unpubStream(channelId);
}

int MediaEngine::streamSetPushParam(const std::string& channelId, const PushParam& param) {
  auto stream = asSendStream(m_localStream);
  return stream ? stream->setPushParam(channelId, param) : -2;
}

// A missing sending stream gives -1 here, not the -2 of the channel functions above, so a caller
// that compares codes must keep the two apart.
int MediaEngine::streamSetLocalBitrate(const std::string& channelId, int bitrate) {
  auto stream = asSendStream(m_localStream);
  return stream ? stream->setLocalBitrate(channelId, bitrate) : -1;
}

void MediaEngine::streamUseExtBitrate(bool use) {
  if (auto stream = asSendStream(m_localStream)) stream->useExtBitrate(use);
}

// Frames go through m_sendStream, which spares a dynamic cast per frame, and are dropped while it
// is null. sendVideoBuffer gets a frame object of its own, because the caller's is const.
void MediaEngine::streamSendVideo(const VideoFrame& frame, const char* channelId) {
  if (m_sendStream != nullptr) {
    VideoFrame copy = frame;
    m_sendStream->sendVideoBuffer(copy, channelId);
  }
}

void MediaEngine::streamSendAudio(const AudioFrame& frame, const char* channelId) {
  if (m_sendStream != nullptr) m_sendStream->sendAudioBuffer(frame, channelId);
}

void MediaEngine::streamSendPacket(const MediaPacket& packet, const char* channelId) {
  if (m_sendStream != nullptr) m_sendStream->sendMediaPacket(packet, channelId);
}

// The functions from here that take a stream argument work on a sending or a remote stream alike.
// Those that call it directly do not test it, so the caller passes one that is not null.
void MediaEngine::streamStartPreview(const std::shared_ptr<BaseStream>& stream, const std::string& channelId,
                                     void* window) {
  stream->startPreview(channelId, window);
}

void MediaEngine::streamStopPreview(const std::shared_ptr<BaseStream>& stream, const std::string& channelId) {
  stream->stopPreview(channelId);
}

void MediaEngine::streamSetRenderParam(const std::shared_ptr<BaseStream>& stream,
                                       const std::string& channelId, const RenderParam& param) {
  stream->setRenderParam(channelId, param);
}

void MediaEngine::streamMuteMedia(const std::shared_ptr<BaseStream>& stream, const std::string& channelId,
                                  bool mute) {
  stream->muteMedia(channelId, mute);
}

void MediaEngine::streamMuteAllMedia(const std::shared_ptr<BaseStream>& stream, bool video, bool mute) {
  stream->muteAllMedia(video, mute);
}

void MediaEngine::streamSetReceiveMode(const std::shared_ptr<BaseStream>& stream, int mode) {
  stream->setReceiveMode(mode);
}

void MediaEngine::streamUseExternalDecoder(const std::shared_ptr<BaseStream>& stream, bool use) {
  stream->useExternalDecoder(use);
}

// Subscribing exists only for remote streams: any other kind is ignored without a result.
void MediaEngine::streamSubscribe(const std::shared_ptr<BaseStream>& stream, const std::string& channelId) {
  if (RemoteStream* remote = asRemote(stream)) remote->subStream(channelId);
}

void MediaEngine::streamUnsubscribe(const std::shared_ptr<BaseStream>& stream, const std::string& channelId) {
  if (RemoteStream* remote = asRemote(stream)) remote->unsubStream(channelId);
}

// The length is passed along with the string, so a message may contain zero bytes. It must fit in
// an int.
int MediaEngine::streamSendMessage(const std::shared_ptr<BaseStream>& stream, const std::string& data,
                                   const DataChannelParam& param) {
  return stream->sendMessageViaDataChannel(data, static_cast<int>(data.size()), param);
}

void MediaEngine::streamSetDataChannelParam(const std::shared_ptr<BaseStream>& stream,
                                            const DataChannelParam& param) {
  stream->setDataChannelParam(param);
}

// Uses m_localStream without a test, so the caller must have made sure that it exists.
// streamSetExternalCandidateAddr has the same precondition, while streamSetIceServers tests for
// itself.
void MediaEngine::streamSetBitrateEstimateType(int type) {
  m_localStream->setSendSideBitrateEstimateType(type);
}

void MediaEngine::streamSetIceServers(const std::vector<IceServerInfo>& servers) {
  if (m_localStream) m_localStream->setIceServers(servers);
}

void MediaEngine::streamSetExternalCandidateAddr(const ExtCandidateAddr& addr) {
  m_localStream->setExternalCandidateAddr(addr.ip, addr.port);
}

// Requires a P2PStream as the sending stream: asP2P gives null for anything else and the result is
// used directly. localStreamIsP2P() is the matching test, and streamDisconnectPeer needs it too.
int MediaEngine::streamConnect2Peer(const std::string& peer) {
  return asP2P(m_localStream)->connect2Peer(peer);
}

int MediaEngine::streamDisconnectPeer() { return asP2P(m_localStream)->disconnectPeer(); }

// Tests the stream's kind itself, so it can be called in either mode and does nothing for a
// LocalStream.
void MediaEngine::streamPlayPeerAudio() {
  if (m_localStream && localStreamIsP2P()) asP2P(m_localStream)->playPeerAudio();
}

void MediaEngine::streamSetVideoCaptureIndex(const std::string& channelId, int index) {
  // The cast wraps a negative index: -1 reaches the stream as 18446744073709551615. The audio
  // functions below cast to 32 bits, where it becomes 4294967295.
  if (m_localStream) m_localStream->setVideoCaptureIndex(channelId, static_cast<uint64_t>(index));
}

void MediaEngine::streamSetAudioRecoderIndex(int index) {
  if (m_localStream) m_localStream->setAudioRecoderIndex(static_cast<uint32_t>(index));
}

void MediaEngine::streamSetAudioRecoderName(const std::string& name) {
  if (m_localStream) m_localStream->setAudioRecoderName(name);
}

void MediaEngine::streamSetAudioPlayOutIndex(const std::shared_ptr<BaseStream>& stream, int index) {
  stream->setAudioPlayOutIndex(static_cast<uint32_t>(index));
}

void MediaEngine::streamSetAudioPlayOutName(const std::shared_ptr<BaseStream>& stream,
                                            const std::string& name) {
  stream->setAudioPlayOutName(name);
}

void MediaEngine::signallingSendCustomMsg(const std::string& data, const std::string& userId) {
  m_sigalling->SendCustomMsg(data, userId);
}

// Without a sending stream, stats keeps whatever the caller put there.
void MediaEngine::fillDataChannelStats(DataChannelStats& stats) {
  if (m_localStream) m_localStream->getDataChannelStats(&stats);
}

// The statistics object of one monitoring period: the sending stream's under "upStreamStats",
// one entry per remote stream under "downStreamStats". It is stored for the signalling client
// only once every stream's statistics task of the period has filled its part: each stream holds
// the period until its task has run (or its connection's answer was dropped).
void MediaEngine::collectStreamStatistics() {
  auto stats = sio::message::create_object();
  // A shared pointer to nothing, used only for its deleter, which runs when the last copy is
  // dropped, on whichever thread that happens. This function's own copy lasts until it returns, so
  // the object cannot be stored before both parts below are set, even if every stream finishes at
  // once.
  std::shared_ptr<void> period(nullptr, [this, stats](void*) {
    if (!m_destroyed.load()) storeStatistics(stats);
  });
  auto up = sio::message::create_object();
  // up is added even when there is no sending stream, so "upStreamStats" is then present as an
  // empty object.
  if (m_localStream) {
    m_localStream->getStats(up, period);
    m_localStream->getNetworkStats();
  }
  stats->set("upStreamStats", up);
  auto down = sio::message::create_array();
  for (auto& [user, stream] : m_remoteStreams) {
    auto entry = sio::message::create_object();
    stream->getStats(entry, period);
    // The array holds the same shared object that the stream was given, so values filled in later
    // by the stream's task still appear in the result.
    down->push(entry);
    stream->getNetworkStats();
  }
  stats->set("downStreamStats", down);
}

void MediaEngine::streamSetUserId(const std::shared_ptr<BaseStream>& stream, const std::string& userId) {
  stream->setUserId(userId);
}

void MediaEngine::streamSetLumoUserSig(const std::shared_ptr<BaseStream>& stream,
                                       const std::string& userSig) {
  stream->setLumoUserSig(userSig);
}

// Recovery concerns sending only; a stream that is not a SendStream is left alone.
void MediaEngine::streamRecoveryIfNeed(const std::shared_ptr<BaseStream>& stream) {
  if (auto send = asSendStream(stream)) send->recoveryIfNeed();
}

void MediaEngine::streamUserLeft(const std::shared_ptr<BaseStream>& stream, const std::string& userId) {
  stream->onUserleave(userId);
}

void MediaEngine::remoteStreamResetSignalState(const std::shared_ptr<BaseStream>& stream) {
  if (RemoteStream* remote = asRemote(stream)) remote->channelSignalStateUpdateAll(false);
}

// A remote user's track announcement: the user's stream is made on the first one and told of
// every later one (which re-subscribes a wanted channel). A new user or track beyond the engine's
// limits is refused.
bool MediaEngine::addRemoteChannel(const std::string& userId, const std::string& trackId,
                                   MediaChannelType type, const std::string& sessionId) {
  // Runs on the loop, from onTrackPublish's task. True means that the track is in place, whether
  // new or announced again, and the observer is then told.
  auto found = m_remoteStreams.find(userId);
  const bool newUser = found == m_remoteStreams.end();
  // A new user's track is new by definition, and the short circuit also keeps found from being
  // read when it is the end iterator.
  const bool newTrack = newUser || !found->second->hasChannel(trackId);
  // The counts are those before this track is added, hence >=. A known track of a known user
  // passes even when both limits are reached, so announcing it again still works in a full room.
  const bool full = (newUser && m_remoteStreams.size() >= kMaxRemoteUsers) ||
                    (newTrack && m_remoteTrackCount >= kMaxRemoteTracks);
  if (full) {
    // Each refusal is counted, but only the counts picked by refusalWorthALine write a line, which
    // keeps a stream of refused tracks from filling the log.
    if (refusalWorthALine(++m_refusedRemoteTracks)) {
      LOG_WARN("remote track beyond the limit of "
               << kMaxRemoteUsers << " users and " << kMaxRemoteTracks << " tracks, refused, userId:"
               << logtext::OutsideId(userId, 2) << " trackId:" << logtext::OutsideId(trackId, 2) << " ("
               << m_refusedRemoteTracks << " refused)");
    }
    return false;
  }
  int playoutIndex = 0;
  std::string playoutName, lumoSig;
  DataChannelParam dcParam;
  {
    // One lock gives a consistent set of the current settings; the stream is called only after it
    // is released.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    playoutIndex = m_playoutIndex;
    playoutName = m_playoutName;
    lumoSig = m_lumoUserSig;
    dcParam = m_dataChannelParam;
  }
  const bool externalDecoder = m_useExternalDecoder.load();
  if (newUser) {
    // The new stream gets its settings before it enters the map, so remoteStream() cannot hand out
    // a half-prepared one. No subscription is attempted here: internalSubStreamIfNeed runs only
    // for users who are already known.
    auto stream = std::make_shared<RemoteStream>(userId, this);
    stream->setStreamConfig(streamConfigOf(m_config, true));
    stream->addChannel(trackId, type);
    stream->setAudioPlayOutIndex(static_cast<uint32_t>(playoutIndex));
    stream->setAudioPlayOutName(playoutName);
    stream->setSubSessionId(sessionId);
    stream->setDataChannelParam(dcParam);
    stream->useExternalDecoder(externalDecoder);
    stream->setLumoUserSig(lumoSig);
    m_remoteStreams[userId] = stream;
    ++m_remoteTrackCount;
    return true;
  }
  // The cast is unchecked and relies on m_remoteStreams holding only RemoteStream objects, as
  // inserted above. Putting another kind into the map would break it.
  auto stream = std::static_pointer_cast<RemoteStream>(found->second);
  stream->addChannel(trackId, type);
  // A track announced twice counts once: newTrack was worked out before addChannel, after which
  // hasChannel could no longer tell.
  if (newTrack) ++m_remoteTrackCount;
  stream->setSubSessionId(sessionId);
  stream->setAudioPlayOutIndex(static_cast<uint32_t>(playoutIndex));
  stream->setAudioPlayOutName(playoutName);
  stream->useExternalDecoder(externalDecoder);
  stream->channelSignalStateUpdate(trackId, false);
  stream->setLumoUserSig(lumoSig);
  // Comes last, when the new session id, the playout device and the signature are set and the
  // channel's signal state is back to false, so that a renewed subscription starts from the
  // current values.
  stream->internalSubStreamIfNeed(trackId);
  return true;
}

int MediaEngine::streamState(const std::shared_ptr<BaseStream>& stream) { return stream->getState(); }

// Used when the remote side withdraws a track. It calls internalUnsubStream, whereas
// streamUnsubscribe calls unsubStream, so the two are not interchangeable.
void MediaEngine::streamUnsubscribeChannel(const std::shared_ptr<BaseStream>& stream,
                                           const std::string& trackId) {
  if (RemoteStream* remote = asRemote(stream)) remote->internalUnsubStream(trackId);
}

void MediaEngine::streamGetTrackInfo(const std::shared_ptr<BaseStream>& stream,
                                     const sio::message_ptr& tracks) {
  stream->getTrackInfo(tracks);
}

// Serves both the sending stream and the remote ones. The description is marked as an answer, so
// the offer it belongs to must have come from this side.
void MediaEngine::streamSetRemoteAnswer(const std::shared_ptr<BaseStream>& stream, const std::string& sdp) {
  stream->setRemoteSdp(sdp, "answer");
}

void MediaEngine::streamAutoReconnectCheck(const std::shared_ptr<BaseStream>& stream) {
  stream->autoReconnectCheck();
}

// The peer's five messages go to the peer-to-peer stream on the signalling client's thread.
int MediaEngine::onInvite(const std::string& srcUserId) {
  if (!m_config.p2p) return 1;
  // A copy of the pointer keeps the stream alive during onInvite, which may wait for the loop
  // while the loop works on the engine's own pointer.
  std::shared_ptr<BaseStream> stream = m_localStream;
  if (!stream) return -1;
  P2PStream* p2p = asP2P(stream);
  return p2p != nullptr ? p2p->onInvite(srcUserId) : 1;
}

// Ignored in server mode and when there is no sending stream, since asP2P turns a null pointer
// into null. onAnswer, onCandidate and onDisconnect follow the same pattern.
void MediaEngine::onOffer(const std::string& srcUserId, const std::string& sdp) {
  if (P2PStream* p2p = m_config.p2p ? asP2P(m_localStream) : nullptr) p2p->onOffer(srcUserId, sdp);
}

void MediaEngine::onAnswer(const std::string& srcUserId, const std::string& sdp) {
  if (P2PStream* p2p = m_config.p2p ? asP2P(m_localStream) : nullptr) p2p->onAnswer(srcUserId, sdp);
}

void MediaEngine::onCandidate(const std::string& srcUserId, const std::string& candidate) {
  if (P2PStream* p2p = m_config.p2p ? asP2P(m_localStream) : nullptr) p2p->onCandidate(srcUserId, candidate);
}

void MediaEngine::onDisconnect(const std::string& srcUserId) {
  if (P2PStream* p2p = m_config.p2p ? asP2P(m_localStream) : nullptr) p2p->onDisconnect(srcUserId);
}

// The monitoring task's liveness step: signalling that has neither been asked for statistics nor
// (re)joined for 10 s is reloaded; live signalling has the streams checked and the room's user
// list synchronised every 10 s.
void MediaEngine::checkSignallingLiveness() {
  constexpr int64_t kSilenceMs = 10000;
  const int64_t now = getSteadyTimeMs();
  // Both ages are in milliseconds on the steady clock, so a change of the system time does not
  // look like silence. m_sigalling is used unchecked and must exist.
  const int64_t statsAge = now - m_sigalling->getLastStatsTime();
  const int64_t reconnectAge = now - m_sigalling->getLastReconnectTime();
  // One recent sign is enough. With now at 50000, statistics last asked for at 38000 and a
  // reconnect at 45000, the ages are 12000 and 5000, so signalling counts as live. An age of
  // exactly 10000 is still recent.
  if (statsAge <= kSilenceMs || reconnectAge <= kSilenceMs) {
    if (m_localStream) streamAutoReconnectCheck(m_localStream);
    for (auto& [user, stream] : m_remoteStreams) streamAutoReconnectCheck(stream);
    // The liveness step may run more often than the list is synchronised. After a sync at 40000, a
    // run at 45000 skips it and a run at 50000 does it again.
    if (now - m_lastUserListSync >= kSilenceMs) {
      signallingSyncUserList();
      m_lastUserListSync = now;
    }
    return;
  }
  const RoomIdentity room = roomIdentity();
  LOG_WARN("signalling last stats time:" << statsAge << "ms last reconnect time:" << reconnectAge
                                         << "ms onReload userId:" << logtext::OutsideId(room.userId, 2)
                                         << " roomId:" << logtext::OutsideShare(room.roomId, 2));
  // Reached only when both ages are above the limit. The streams are not checked in this pass; the
  // reload takes its place.
  onReload(false);
}

}  // namespace strova
