// The room roster: full user lists from the server, compared with what is known and reported in a fixed
// order, and the server's "userJoin", "userLeave" and "kick" events.
#include <set>

#include "engine/RoomLimits.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"

namespace strova {

SignallingClient::Roster SignallingClient::roster() const {
  std::lock_guard<std::mutex> lock(m_rosterMutex);
  return m_roster;
}

// An empty trackId is refused before the lookup, because a user without tracks may hold a
// placeholder record under the empty key. Without that test the placeholder would pass for a
// published track.
bool SignallingClient::publishesTrack(const std::string& userId, const std::string& trackId) const {
  std::lock_guard<std::mutex> lock(m_rosterMutex);
  auto user = m_roster.find(userId);
  return user != m_roster.end() && !trackId.empty() && user->second.count(trackId) != 0;
}

// Drops the entries without telling the observer. The next user list is then compared with an
// empty roster, so its users and tracks are reported as new.
void SignallingClient::clearRoster() {
  std::lock_guard<std::mutex> lock(m_rosterMutex);
  m_roster.clear();
}

// The roster's published tracks (placeholder entries are not tracks).
size_t SignallingClient::rosterTrackCount() const {
  // Takes no lock, so the caller must already hold m_rosterMutex, as handleTrackEvent does;
  // locking here would deadlock, since std::mutex is not recursive. A placeholder cancels itself
  // out: a user with only the "" entry adds 1 - 1 = 0, a user with two real tracks adds 2 - 0 = 2.
  size_t count = 0;
  for (const auto& [user, tracks] : m_roster) count += tracks.size() - tracks.count(std::string());
  return count;
}

void SignallingClient::syncUserList() {
  if (!isJoined()) {
    LOG_ERROR("not joined! roomid:" << logtext::OutsideShare(m_roomId, 3)
                                    << " userid:" << logtext::OutsideId(m_userId, 3)
                                    << " roomId:" << logtext::OutsideShare(m_roomId, 3));
    return;
  }
  LOG_INFO("sync use list userId:" << logtext::OutsideId(m_userId, 2)
                                   << " roomId:" << logtext::OutsideShare(m_roomId, 2));
  // When the socket is not open, sendRequest calls this handler at once with an empty list. The
  // loop then does nothing and the roster stays as it was.
  sendRequest("getUserList", {}, [this](const sio::message_list& ack) {
    LOG_INFO("getUserList size:" << ack.size() << " roomId:" << logtext::Outside(m_roomId));
    for (const auto& element : ack) {
      if (!element || !element->is_object()) {
        LOG_WARN("getUserList answer element is not an object, skipped");
        continue;
      }
      // An answer with an error code is passed over without touching the roster, so a failed
      // request does not make known users look gone.
      if (messageInt(element, "code") != 0) {
        LOG_ERROR("getUserList error msg:" << logtext::OutsideShare(messageText(element, "msg"), 3)
                                           << " userId:" << logtext::OutsideId(m_userId, 3)
                                           << " roomId:" << logtext::OutsideShare(m_roomId, 3));
        continue;
      }
      LOG_INFO("getUserList success m_userId:" << logtext::OutsideId(m_userId, 2)
                                               << " roomId:" << logtext::OutsideShare(m_roomId, 2));
      // The null test matters: syncUserInfo treats null data like an empty user list and would
      // report everybody as gone.
      if (sio::message_ptr data = messageObject(element, "data")) syncUserInfo(data);
    }
  });
}

// Builds a complete new roster from the list without holding the lock, then leaves comparison and
// replacement to syncTracksInfo. Both the join answer and the getUserList answer end up here. If
// "userList" is absent or not an array, fresh stays empty and the known users expire.
void SignallingClient::syncUserInfo(const sio::message_ptr& data) {
  Roster fresh;
  size_t tracksTaken = 0, usersLeft = 0, tracksLeft = 0;  // beyond kMaxRemoteUsers and kMaxRemoteTracks
  sio::message_ptr list = data ? data->get("userList") : nullptr;
  if (list && list->is_array()) {
    for (const auto& user : list->get_array()) {
      if (!user || !user->is_object() || !user->has("userId")) {
        LOG_WARN("user list element without userId, skipped");
        continue;
      }
      std::string userId, sessionId;
      if (!messageId(user, "userId", "user list element", &userId) ||
          !messageId(user, "sessionId", "user list element", &sessionId))
        continue;
      // The roster holds remote users. The local user's own arrival and departure are reported
      // from onJoinAck and onLeaveAck instead.
      if (userId == m_userId) {
        LOG_INFO("skip local userId:" << logtext::OutsideId(userId));
        continue;
      }
      // Only an id not yet in fresh can hit the limit. A second element for a user already taken
      // passes, and its tracks are merged into the same entry.
      if (!fresh.count(userId) && fresh.size() >= kMaxRemoteUsers) {
        ++usersLeft;
        continue;
      }
      // The entry is created before the tracks are examined, so a user whose tracks are all
      // skipped still counts as present.
      TrackMap& tracks = fresh[userId];
      sio::message_ptr list2 = user->get("tracks");
      if (!list2) {
        LOG_WARN("can't find tracks src userId:" << logtext::OutsideId(userId, 2)
                                                 << " my userId:" << logtext::OutsideId(m_userId, 2));
        // The placeholder is a blank record under the empty key for a user listed without tracks.
        // rosterTrackCount subtracts it, publishesTrack ignores it and the publish loop in
        // syncTracksInfo skips it.
        tracks.emplace(std::string(), TrackRecord{});
        continue;
      }
      const auto& items = list2->get_array();
      LOG_INFO("trackList size:" << items.size() << " src userId:" << logtext::OutsideId(userId, 2)
                                 << " my userId:" << logtext::OutsideId(m_userId, 2));
      if (items.empty()) tracks.emplace(std::string(), TrackRecord{});
      for (const auto& track : items) {
        if (!track || !track->is_object()) {
          LOG_WARN("track element is not an object, skipped, src userId:" << logtext::OutsideId(userId));
          continue;
        }
        std::string trackId;
        if (!messageId(track, "trackId", "user list track", &trackId)) continue;
        const std::string mediaType = messageText(track, "mediaType");
        // The limit covers the tracks of all users together, and only a non-empty id new to this
        // user uses it up. For the ids t1, t1, t2 tracksTaken grows by 2; emplace keeps the first
        // t1 record and ignores the second.
        const bool counted = !trackId.empty() && !tracks.count(trackId);
        if (counted && tracksTaken >= kMaxRemoteTracks) {
          ++tracksLeft;
          continue;
        }
        LOG_INFO("onTrackPublish src userId:" << logtext::OutsideId(userId, 4)
                                              << " my userId:" << logtext::OutsideId(m_userId, 4)
                                              << " trackId:" << logtext::OutsideId(trackId, 4)
                                              << " type:" << logtext::OutsideShare(mediaType, 4));
        tracks.emplace(trackId, TrackRecord{trackId, userId, sessionId, mediaType});
        if (counted) ++tracksTaken;
      }
    }
  }
  if (usersLeft > 0 || tracksLeft > 0) {
    LOG_WARN("user list beyond the limit of " << kMaxRemoteUsers << " users and " << kMaxRemoteTracks
                                              << " tracks: " << usersLeft << " users and " << tracksLeft
                                              << " tracks not taken, roomId:" << logtext::Outside(m_roomId));
  }
  syncTracksInfo(std::move(fresh));
}

// Compares the roster with the fresh one in both directions, then reports in an order that lets
// tracks end before their user leaves and users arrive before their tracks. With A:{t1}, B:{t2}
// known and A:{t3}, C:{t4} fresh, the observer hears unpublish for t1 and t2, B leaving, C
// joining, then publish for t3 and t4.
void SignallingClient::syncTracksInfo(Roster fresh) {
  Roster expiredTracks, newTracks;
  std::set<std::string> expiredUsers, newUsers;
  {
    std::lock_guard<std::mutex> lock(m_rosterMutex);
    for (const auto& [user, tracks] : m_roster) {
      auto it = fresh.find(user);
      if (it == fresh.end()) {
        expiredUsers.insert(user);
        if (!tracks.empty()) expiredTracks[user] = tracks;
        continue;
      }
      // Tracks are matched by id alone. A track that keeps its id but has another mediaType or
      // sessionId gets its new record stored without any report.
      for (const auto& [id, record] : tracks) {
        if (!it->second.count(id)) expiredTracks[user].emplace(id, record);
      }
    }
    for (const auto& [user, tracks] : fresh) {
      auto it = m_roster.find(user);
      if (it == m_roster.end()) {
        newUsers.insert(user);
        if (!tracks.empty()) newTracks[user] = tracks;
        continue;
      }
      for (const auto& [id, record] : tracks) {
        if (!it->second.count(id)) newTracks[user].emplace(id, record);
      }
    }
    // Must follow both loops, because the move empties fresh. Doing it under the same lock as the
    // comparison keeps a userJoin or trackPublish from slipping in between and being overwritten
    // unnoticed.
    m_roster = std::move(fresh);
  }
  // The roster is already up to date at this point, with or without an observer. The callbacks run
  // after the lock is released, so the observer can call roster() or publishesTrack() without
  // deadlock.
  if (!m_observer) return;
  for (const auto& [user, tracks] : expiredTracks) {
    for (const auto& [id, r] : tracks) {
      LOG_INFO("track expired unpublish, userId:" << logtext::OutsideId(r.userId, 4)
                                                  << " roomId:" << logtext::OutsideShare(m_roomId, 4)
                                                  << " local userId:" << logtext::OutsideId(m_userId, 4)
                                                  << " trackId:" << logtext::OutsideId(r.trackId, 4));
      observer()->onTrackUnpublish(r.userId, r.mediaType, r.trackId, true);
    }
  }
  for (const auto& user : expiredUsers) {
    LOG_INFO("user expired leave, userId:" << logtext::OutsideId(user, 3)
                                           << " roomId:" << logtext::OutsideShare(m_roomId, 3)
                                           << " local userId:" << logtext::OutsideId(m_userId, 3));
    observer()->onUserLeaved(user);
  }
  for (const auto& user : newUsers) {
    LOG_INFO("user joined, userId:" << logtext::OutsideId(user, 3)
                                    << " roomId:" << logtext::OutsideShare(m_roomId, 3)
                                    << " local userId:" << logtext::OutsideId(m_userId, 3));
    observer()->onUserJoined(user, true);
  }
  for (const auto& [user, tracks] : newTracks) {
    for (const auto& [id, r] : tracks) {
      if (r.trackId.empty()) continue;
      LOG_INFO("new onTrackPublish, userId:" << logtext::OutsideId(user, 6)
                                             << " roomId:" << logtext::OutsideShare(m_roomId, 6)
                                             << " local userId:" << logtext::OutsideId(m_userId, 6)
                                             << " remote userId:" << logtext::OutsideId(r.userId, 6)
                                             << " trackId:" << logtext::OutsideId(r.trackId, 6)
                                             << " sessionId:" << logtext::OutsideShare(r.sessionId, 6));
      observer()->onTrackPublish(r.userId, r.mediaType, r.trackId, r.sessionId);
    }
  }
}

// "userJoin" and "userLeave" put nothing in an acknowledgement.
void SignallingClient::onUserjoin(const std::string&, const sio::message_ptr& data, bool,
                                  sio::message_list&) {
  LOG_INFO("socketio onUserjoin");
  if (!data || !data->is_object() || !data->has("srcUserId")) {
    LOG_WARN("userJoin without srcUserId, dropped");
    return;
  }
  std::string userId;
  if (!messageId(data, "srcUserId", "userJoin", &userId)) return;
  size_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(m_rosterMutex);
    // A user already in the roster passes even when it is full. For such a repeat, emplace changes
    // nothing, so the tracks known so far survive, and the observer is told of the join again. A
    // new user starts with an empty track map, which handleTrackEvent needs to find before it
    // stores a track.
    if (!m_roster.count(userId) && m_roster.size() >= kMaxRemoteUsers) {
      // The count is copied under the lock, so after unlocking a value above 0 both marks the
      // refusal and supplies the number for the log line.
      refused = ++m_refusedUsers;
    } else {
      m_roster.emplace(userId, TrackMap());
    }
  }
  if (refused > 0) {
    if (refusalWorthALine(refused)) {
      LOG_WARN("userJoin beyond the limit of "
               << kMaxRemoteUsers << " users, refused, srcUserId:" << logtext::OutsideId(userId) << " ("
               << refused << " refused)");
    }
    return;
  }
  if (m_observer) observer()->onUserJoined(userId, true);
}

void SignallingClient::onUserleave(const std::string&, const sio::message_ptr& data, bool,
                                   sio::message_list&) {
  LOG_INFO("socketio onUserleave");
  if (!data || !data->is_object() || !data->has("srcUserId")) {
    LOG_WARN("userLeave without srcUserId, dropped");
    return;
  }
  std::string userId;
  if (!messageId(data, "srcUserId", "userLeave", &userId)) return;
  {
    std::lock_guard<std::mutex> lock(m_rosterMutex);
    // Erasing the user removes the track records as well. Unlike syncTracksInfo, this path reports
    // no unpublish for them; the observer hears only that the user left, even if the id was not in
    // the roster.
    m_roster.erase(userId);
  }
  if (m_observer) observer()->onUserLeaved(userId);
}

void SignallingClient::onKick(const std::string&, const sio::message_ptr& data, bool needAck,
                              sio::message_list& ack) {
  // The acknowledgement is filled first, so the server gets it whether or not an observer is set.
  // The handler itself changes neither the joined flags nor the roster; it hands code and reason
  // to the observer.
  if (needAck) ack.push_back(ackObject(0, "ok"));
  const std::string reason = messageText(data, "reason");
  const int code = messageInt(data, "code");
  LOG_ERROR("userId:" << logtext::OutsideId(m_userId, 2) << " kicked code:" << code
                      << " reason:" << logtext::OutsideShare(reason, 2));
  if (m_observer) observer()->onKick(code, reason);
}

}  // namespace strova
