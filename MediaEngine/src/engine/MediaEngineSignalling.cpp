// Room events from the signalling client: the event and the copying happen on the reporting
// thread (the client's network thread, or the loop when the client's own call runs in a task);
// the streams and the observer are reached only from tasks on the loop.
#include "base/RunLoop.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// Each report from the room becomes an engine event or a log line at once, then a task that
// carries copies of the arguments to the streams and the observer. When canPost() is false, the
// handlers that queue work stop before that second half. The answer to the engine's own join also
// settles m_left, using the leave count that Join stored. Statistics go the other way:
// storeStatistics leaves the latest object under m_statsMutex and getStats takes it away. Media
// types other than "audio" and "screen" count as video.
MediaChannelType channelTypeOf(const std::string& mediaType) {
  if (mediaType == "audio") return kMediaChannelAudio;
  if (mediaType == "screen") return kMediaChannelScreen;
  return kMediaChannelVideo;
}

}  // namespace

// Join writes these three fields under the same mutex, so the copy cannot mix the ids of two
// joins. The caller must not hold m_stateMutex, which is not recursive.
MediaEngine::RoomIdentity MediaEngine::roomIdentity() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return RoomIdentity{m_sdkAppId, m_roomId, m_userId};
}

std::string MediaEngine::lumoData() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_lumoData;
}

// The common start of the room events: "userId" is the local user here, and the handlers add the
// remote one as "srcUserId".
EngineEvent MediaEngine::roomEvent(int code) {
  const RoomIdentity room = roomIdentity();
  EngineEvent event(code);
  event.setAttr("userId", room.userId);
  event.setAttr("roomId", room.roomId);
  return event;
}

void MediaEngine::onCustomMessage(const std::string& srcUserId, const char* data, int length) {
  if (data == nullptr || length <= 0 || !canPost()) return;
  // Built from pointer and length, so zero bytes inside the message survive, and owned by the task
  // because data may be gone when it runs.
  const std::string bytes(data, static_cast<size_t>(length));
  m_runLoop->post([this, srcUserId, bytes] {
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onCustomDataFromSignal(srcUserId.c_str(), bytes.data(), static_cast<int>(bytes.size()),
                                       userData);
    });
  });
}

// Serves both the answer to the engine's own join and the arrival of other users. The two are told
// apart by comparing userId with the id of the current join; only the own answer touches the
// counters and m_left.
void MediaEngine::onUserJoined(const std::string& userId, bool success) {
  const RoomIdentity room = roomIdentity();
  LOG_INFO("user joined, userId:" << logtext::OutsideId(userId, 3)
                                  << " bSuccess:" << (success ? "true" : "false")
                                  << " roomId:" << logtext::OutsideShare(room.roomId, 3)
                                  << " local userId:" << logtext::OutsideId(room.userId, 3));
  EngineEvent event = roomEvent(EV_SIGNAL_REMOTE_JOIN);
  event.setAttr("srcUserId", userId);
  event.setAttr("join_succ", success ? 1 : 0);
  onEvent(event);
  const bool own = userId == room.userId;
  if (own) {
    if (m_localStream) streamRecoveryIfNeed(m_localStream);
    if (success) {
      ++m_joinSuccCount;
      // An answer that comes after the application left (or the room kicked us) does not put the
      // engine back in the room: the application's next Join must be a join, not a repeat.
      std::lock_guard<std::mutex> lock(m_presenceMutex);
      if (m_leaveCount.load() == m_leaveCountAtJoin.load()) m_left = false;
    } else {
      ++m_joinFailCount;
      m_left = true;
    }
  }
  if (!canPost()) return;
  // own and room are captured as they were at the time of the report, since another Join could
  // change the stored identity before the task runs.
  m_runLoop->post([this, userId, success, own, room] {
    // A success is checked again on the loop: if the client is no longer joined by then, the
    // observer is not told about it. A failure skips this test and is passed on.
    if (success && m_sigalling && !signallingIsJoined()) {
      LOG_INFO("user joined false, userId:" << logtext::OutsideId(userId, 3)
                                            << " roomId:" << logtext::OutsideShare(room.roomId, 3)
                                            << " local userId:" << logtext::OutsideId(room.userId, 3));
      return;
    }
    if (own && success && m_sigalling) signallingSyncUserList();
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onJoined(userId.c_str(), success, userData);
    });
  });
}

void MediaEngine::onUserLeaved(const std::string& userId) {
  const RoomIdentity room = roomIdentity();
  LOG_INFO("user leaved, userId:" << logtext::OutsideId(userId, 3)
                                  << " roomId:" << logtext::OutsideShare(room.roomId, 3)
                                  << " local userId:" << logtext::OutsideId(room.userId, 3));
  EngineEvent event = roomEvent(EV_SIGNAL_REMOTE_LEAVE);
  event.setAttr("srcUserId", userId);
  onEvent(event);
  if (!canPost()) return;
  m_runLoop->post([this, userId] {
    if (m_localStream) streamUserLeft(m_localStream, userId);
    // The leaver's stream stays in m_remoteStreams with its channels' signal state set to false.
    // If the user comes back and publishes, addRemoteChannel finds this stream and takes its path
    // for known users.
    if (auto stream = remoteStream(userId)) {
      streamUserLeft(stream, userId);
      remoteStreamResetSignalState(stream);
    }
    withObserver(
        [&](IMediaObserver* observer, void* userData) { observer->onUserLeaved(userId.c_str(), userData); });
  });
}

void MediaEngine::onTrackPublish(const std::string& srcUserId, const std::string& mediaType,
                                 const std::string& trackId, const std::string& sessionId) {
  EngineEvent event = roomEvent(EV_SIGNAL_ON_REMOTE_PUBLISH);
  event.setAttr("srcUserId", srcUserId);
  event.setAttr("channelId", trackId);
  event.setAttr("pub_sessionId", sessionId);
  event.setAttr("type", mediaType);
  onEvent(event);
  if (!canPost()) return;
  const MediaChannelType type = channelTypeOf(mediaType);
  m_runLoop->post([this, srcUserId, trackId, type, sessionId] {
    // False means the track was refused because of the engine's limits. The observer then hears
    // nothing, so it does not learn of a channel that has no stream behind it.
    if (!addRemoteChannel(srcUserId, trackId, type, sessionId)) return;
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onRemoteMediaChannelAdded(srcUserId.c_str(), trackId.c_str(), type, userData);
    });
  });
}

void MediaEngine::onTrackUnpublish(const std::string& srcUserId, const std::string& mediaType,
                                   const std::string& trackId, bool fromSync) {
  EngineEvent event = roomEvent(EV_SIGNAL_ON_REMOTE_UNPUBLISH);
  event.setAttr("srcUserId", srcUserId);
  event.setAttr("channelId", trackId);
  event.setAttr("type", mediaType);
  onEvent(event);
  if (!canPost()) return;
  const MediaChannelType type = channelTypeOf(mediaType);
  m_runLoop->post([this, srcUserId, trackId, type, fromSync] {
    if (auto stream = remoteStream(srcUserId)) {
      // Both conditions are needed. An unpublish that does not come from a list comparison is
      // carried out even while media flows, and one from the list is carried out when the stream
      // is not connected. In the kept case the observer is not told of a removal.
      if (fromSync && streamState(stream) == kPeerStateConnected) {
        // The user vanished from the room's list while its media still flows: its signalling
        // may have dropped, so the subscription stays.
        const RoomIdentity room = roomIdentity();
        LOG_WARN("media_state is connected, maybe userId:"
                 << logtext::OutsideId(srcUserId, 3)
                 << " signaling disconnected, roomId:" << logtext::OutsideShare(room.roomId, 3)
                 << " local userId:" << logtext::OutsideId(room.userId, 3));
        return;
      }
      streamUnsubscribeChannel(stream, trackId);
    } else {
      // A missing stream is logged, but the observer still gets its removal call below.
      LOG_ERROR("find stream err, userId:" << logtext::OutsideId(srcUserId));
    }
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onRemoteMediaChannelRemoved(srcUserId.c_str(), trackId.c_str(), type, userData);
    });
  });
}

// Passes the remote user's mute state on to the observer and nothing more: no engine event is
// raised and no stream is changed.
void MediaEngine::onTrackMute(const std::string& srcUserId, const std::string& mediaType,
                              const std::string& trackId, bool mute) {
  LOG_INFO("track mute, srcUserId:" << logtext::OutsideId(srcUserId, 2)
                                    << " trackId:" << logtext::OutsideId(trackId, 2));
  if (!canPost()) return;
  const MediaChannelType type = channelTypeOf(mediaType);
  m_runLoop->post([this, srcUserId, trackId, type, mute] {
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onRemoteMediaChannelMute(srcUserId.c_str(), trackId.c_str(), type, mute, userData);
    });
  });
}

void MediaEngine::onSignalingState(int state) {
  LOG_INFO("singal state:" << state << " roomId:" << logtext::Outside(roomId()));
  if (!canPost()) return;
  m_runLoop->post([this, state] {
    withObserver([&](IMediaObserver* observer, void* userData) {
      observer->onMediaEngineState(static_cast<MediaEngineState>(state), userData);
    });
    // The join goes out from here, after the observer has seen the socket open.
    if (state == kMediaEngineOpen && m_sigalling) signallingJoinOnSocketOpen();
  });
}

// Without a sending stream the answer is the failed state, so callers need no separate code for
// "no stream".
int MediaEngine::getLocalStreamState() {
  return m_localStream ? streamState(m_localStream) : static_cast<int>(kPeerStateFailed);
}

void MediaEngine::getTrackInfo(sio::message_ptr tracks) {
  const std::string user = userId();
  LOG_INFO("getTrackInfo userId:" << logtext::OutsideId(user));
  if (!canPost()) return;
  // tracks is a shared pointer to the caller's own message object, not a copy. If there is no
  // sending stream, the object stays as it was given.
  m_runLoop->invoke([this, tracks, user] {
    if (!m_localStream) return;
    LOG_INFO("getTrackInfo begin! userId:" << logtext::OutsideId(user));
    streamGetTrackInfo(m_localStream, tracks);
    LOG_INFO("getTrackInfo end! userId:" << logtext::OutsideId(user));
  });
}

void MediaEngine::onLocalStreamAnswer(const std::string& sdp) {
  if (!canPost()) return;
  m_runLoop->post([this, sdp] {
    // The stream is looked up when the task runs, so an answer that arrives after its stream has
    // gone is dropped.
    if (m_localStream) streamSetRemoteAnswer(m_localStream, sdp);
  });
}

void MediaEngine::onRemoteStreamAnswer(const std::string& userId, const std::string& sdp) {
  if (!canPost()) return;
  m_runLoop->post([this, userId, sdp] {
    if (auto stream = remoteStream(userId)) streamSetRemoteAnswer(stream, sdp);
  });
}

// Hands over the stored object and forgets it, so each one is delivered at most once. A second
// call before the next storeStatistics sets stats to null, whatever it held before.
void MediaEngine::getStats(sio::message_ptr& stats) {
  const std::string user = userId();
  LOG_DEBUG("getStats begin, userId:" << logtext::OutsideId(user));
  {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    stats = std::move(m_lastStats);
    m_lastStats.reset();
  }
  LOG_DEBUG("getStats end, userId:" << logtext::OutsideId(user));
}

// Only the newest object is kept: if two periods end before getStats is called, the first one is
// replaced and lost.
void MediaEngine::storeStatistics(sio::message_ptr stats) {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  m_lastStats = std::move(stats);
}

}  // namespace strova
