// The room's track events, statistics requests and custom data.
#include "engine/RoomLimits.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "signalling/SignalMessage.h"
#include "signalling/SignallingClient.h"

namespace strova {
namespace {

// A track event needs an object with "srcUserId" and "trackId"; custom data "srcUserId".
bool hasKeys(const sio::message_ptr& data, bool needTrack) {
  return data && data->is_object() && data->has("srcUserId") && (!needTrack || data->has("trackId"));
}

}  // namespace

// Common body of the four track handlers; the event name selects the behaviour. Mute events go
// straight to the observer without touching the roster. Publish and unpublish first update the
// roster under the lock and then report, so the observer can query the roster from its callback.
void SignallingClient::handleTrackEvent(const std::string& name, const sio::message_ptr& data, bool needAck,
                                        sio::message_list& ack) {
  // Answered before any check, so an event that is dropped below is still acknowledged with code
  // 0.
  if (needAck) ack.push_back(ackObject(0, "ok"));
  // Without an observer the event ends here and the roster is not updated either.
  if (!m_observer) return;
  if (!hasKeys(data, true)) {
    LOG_WARN(name << " without srcUserId or trackId, dropped");
    return;
  }
  std::string userId, trackId, sessionId;
  if (!messageId(data, "srcUserId", name, &userId) || !messageId(data, "trackId", name, &trackId) ||
      !messageId(data, "sessionId", name, &sessionId))
    return;
  const std::string mediaType = messageText(data, "mediaType");
  if (name == "trackMute" || name == "trackUnmute") {
    observer()->onTrackMute(userId, mediaType, trackId, name == "trackMute");
    return;
  }
  const bool publish = name == "trackPublish";
  if (publish) {
    LOG_INFO_COUNTED("onTrackPublish src usrId:" << logtext::OutsideId(userId, 4)
                                                 << " type:" << logtext::OutsideShare(mediaType, 4)
                                                 << " trackId:" << logtext::OutsideId(trackId, 4)
                                                 << " sessionId:" << logtext::OutsideShare(sessionId, 4));
  } else {
    LOG_INFO_COUNTED("onTrackUnpublish src usrId:" << logtext::OutsideId(userId, 3)
                                                   << " type:" << logtext::OutsideShare(mediaType, 3)
                                                   << " trackId:" << logtext::OutsideId(trackId, 3));
  }
  // An event for a user who is not in the roster stores nothing, but it is still passed to the
  // observer after the warning.
  bool known = true;
  size_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(m_rosterMutex);
    auto it = m_roster.find(userId);
    if (it == m_roster.end()) {
      known = false;
    } else if (publish) {
      // Only a track id new to this user can be refused, so a repeated publish replaces its record
      // even at the limit. The count covers all users and relies on the lock already held here.
      if (!it->second.count(trackId) && rosterTrackCount() >= kMaxRemoteTracks) {
        refused = ++m_refusedTracks;
      } else {
        it->second[trackId] = TrackRecord{trackId, userId, sessionId, mediaType};
      }
    } else {
      // The user stays in the roster even when the last track goes; only userLeave or a newer user
      // list removes the user.
      it->second.erase(trackId);
    }
  }
  if (refused > 0) {
    if (refusalWorthALine(refused)) {
      LOG_WARN("trackPublish beyond the limit of "
               << kMaxRemoteTracks << " tracks, refused, srcUserId:" << logtext::OutsideId(userId, 2)
               << " trackId:" << logtext::OutsideId(trackId, 2) << " (" << refused << " refused)");
    }
    return;
  }
  if (!known) LOG_WARN_COUNTED("tracks_map can't find useId:" << logtext::OutsideId(userId));
  if (publish) {
    observer()->onTrackPublish(userId, mediaType, trackId, sessionId);
  } else {
    // The final false sets this unpublish event apart from the tracks that syncTracksInfo expires,
    // which are reported with true.
    observer()->onTrackUnpublish(userId, mediaType, trackId, false);
  }
}

void SignallingClient::onTrackPublish(const std::string& name, const sio::message_ptr& data, bool needAck,
                                      sio::message_list& ack) {
  handleTrackEvent(name, data, needAck, ack);
}

void SignallingClient::onTrackUnpublish(const std::string& name, const sio::message_ptr& data, bool needAck,
                                        sio::message_list& ack) {
  handleTrackEvent(name, data, needAck, ack);
}

void SignallingClient::onTrackMute(const std::string& name, const sio::message_ptr& data, bool needAck,
                                   sio::message_list& ack) {
  handleTrackEvent(name, data, needAck, ack);
}

void SignallingClient::onTrackUnmute(const std::string& name, const sio::message_ptr& data, bool needAck,
                                     sio::message_list& ack) {
  handleTrackEvent(name, data, needAck, ack);
}

void SignallingClient::onGetStats(const std::string&, const sio::message_ptr&, bool needAck,
                                  sio::message_list& ack) {
  // Statistics are gathered only when the server wants an answer. If the observer leaves stats
  // null, or there is no observer, the answer goes out without "data".
  if (needAck) {
    auto answer = ackObject(0, "ok");
    if (m_observer) {
      sio::message_ptr stats;
      observer()->getStats(stats);
      if (stats) answer->set("data", stats);
    }
    ack.push_back(answer);
  }
  // Updated for each request, answered or not; initSocketIo gives the first value.
  m_lastStatsTime = getSteadyTimeMs();
}

void SignallingClient::onCustomData(const std::string& name, const sio::message_ptr& data, bool needAck,
                                    sio::message_list& ack) {
  if (needAck) ack.push_back(ackObject(0, "ok"));
  if (!m_observer) return;
  if (!hasKeys(data, false)) {
    LOG_WARN(name << " without srcUserId, dropped");
    return;
  }
  std::string userId;
  if (!messageId(data, "srcUserId", name, &userId)) return;
  const std::string text = messageText(data, "customData");
  LOG_INFO("onCustom src userId:" << logtext::OutsideId(userId, 3)
                                  << " userId:" << logtext::OutsideId(m_userId, 3)
                                  << " msg:" << logtext::OutsideShare(text, 3));
  // The text goes out as pointer and length, so it may contain NUL bytes. The pointer is valid
  // only during the call, because text is destroyed when this handler returns; an observer that
  // needs it longer must copy it.
  observer()->onCustomMessage(userId, text.data(), static_cast<int>(text.size()));
}

void SignallingClient::SendCustomMsg(const std::string& text, const std::string& userId) {
  if (!guardJoinedAndOpen("SendCustomMsg")) return;
  auto payload = sio::message::create_object();
  // The userId argument travels under "srcUserId", the key onCustomData reads on arrival.
  payload->set("srcUserId", sio::message::create_string(userId));
  payload->set("customData", sio::message::create_string(text));
  sendLoggedRequest("customData", "SendCustomMsg", payload, userId, kLogInfo);
}

}  // namespace strova
