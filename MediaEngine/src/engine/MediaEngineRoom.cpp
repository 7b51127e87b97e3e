// Joining and leaving rooms.
#include "base/RunLoop.h"
#include "base/c_text.h"
#include "base/fnv1a.h"
#include "base/secret_mask.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace strova {
namespace {

// The tasks' lines name the method that queued them, followed by "task".
constexpr char kJoinTask[] = "MediaEngine::Join::task";
constexpr char kLeaveTask[] = "MediaEngine::Leave::task";
constexpr char kSignalLeaveTask[] = "MediaEngine::SignalLeave::task";

}  // namespace

// Join copies these addresses for its own check, and startSignalling reads them again when the
// join task runs, so a later change does not reach a client that is already configured. A null
// pointer keeps the previous value; an empty string replaces it, and Join then needs a
// scheduleUrl.
void MediaEngine::SetSignalUrls(const char* urls) {
  if (urls == nullptr) {
    LOG_ERROR("signalUrls is nullptr");
    return;
  }
  LOG_INFO("urls:" << urls);
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_signalUrls = urls;
}

void MediaEngine::SetLumoData(const char* data) {
  if (data == nullptr) {
    LOG_ERROR("lumoData is nullptr");
    return;
  }
  // The data holds a user signature: only its first characters reach the log.
  LOG_INFO("lumoData:" << maskedSecret(data));
  const std::string text(data);
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_lumoData = text;
  // The signature is the part before the first '#': "abc#def" gives "abc". Without a '#', find
  // returns npos and substr takes the whole text.
  if (!text.empty()) m_lumoUserSig = text.substr(0, text.find('#'));
}

// Returns -1 for missing parameters, 1 when the engine already counts as joined, and 0 once the
// request is accepted. 0 does not mean the room was entered: that answer comes later through the
// observer's onJoined.
int MediaEngine::Join(int sdkAppId, const char* roomId, const char* userId, const char* userSig,
                      int autoRecord, bool invisibility, const char* scheduleUrl) {
  std::string signalUrls;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    signalUrls = m_signalUrls;
  }
  if (sdkAppId == 0 || isEmpty(roomId) || isEmpty(userId) || isEmpty(userSig) ||
      (signalUrls.empty() && isEmpty(scheduleUrl))) {
    LOG_ERROR("param error sdkAppId:" << sdkAppId << " roomId:" << (roomId ? roomId : "")
                                      << " userId:" << (userId ? userId : "")
                                      << " schedueurl:" << (scheduleUrl ? scheduleUrl : "empty"));
    return -1;
  }
  // m_left is cleared a few lines down, before the room has answered, so a second Join during a
  // pending one also ends here and changes nothing.
  if (!m_left) {
    LOG_INFO("repeat joined roomId:" << this->roomId()
                                     << " userId:" << logtext::OutsideShare(this->userId(), 3)
                                     << " dstroomId:" << logtext::OutsideShare(roomId, 3)
                                     << " dstUserId:" << logtext::OutsideId(userId, 3));
    return 1;
  }
  {
    // The flag and the leave count are taken together so that onUserJoined can recognise a late
    // answer. If Join stores count 4 and a leave then makes it 5, a success arriving afterwards
    // finds 5 against 4 and leaves m_left true.
    std::lock_guard<std::mutex> lock(m_presenceMutex);
    m_leaveCountAtJoin = m_leaveCount.load();
    m_left = false;
  }
  const uint64_t senderId = fnv1a64(userId);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_sdkAppId = sdkAppId;
    m_userId = userId;
    m_roomId = roomId;
    m_userSig = userSig;
    m_autoRecord = autoRecord;
    m_invisibility = invisibility;
  }
  m_dcSenderId = senderId;
  LOG_INFO("join param sdkAppId:" << sdkAppId << " roomId:" << logtext::OutsideShare(roomId, 2) << " userId:"
                                  << logtext::OutsideId(userId, 2) << " m_uuid_of_userId:" << senderId);
  EngineEvent event(EV_SIGNAL_LOCAL_JOIN);
  event.setAttr("sdkappid", std::to_string(static_cast<unsigned>(sdkAppId)));
  event.setAttr("roomId", roomId);
  event.setAttr("userId", userId);
  // scheduleUrl cannot be null when it is used here: the parameter check has already refused a
  // join with neither kind of address.
  event.setAttr("url", !signalUrls.empty() ? signalUrls : std::string(scheduleUrl));
  onEvent(event);
  if (canPost()) {
    // The task may run after the caller's buffer is gone, so it gets its own string, with null
    // turned into empty.
    const std::string url = scheduleUrl != nullptr ? scheduleUrl : "";
    m_runLoop->postTask([this, url] { joinTask(url); });
  }
  return 0;
}

void MediaEngine::joinTask(const std::string& scheduleUrl) {
  // leaveTask leaves the room but keeps the client object, so a client from an earlier join can
  // still be here and must go before startSignalling makes the next.
  if (m_sigalling) {
    STROVA_LOG_AS(kLogInfo, kJoinTask, "delete signalling begin!");
    deleteSignalling();
    STROVA_LOG_AS(kLogInfo, kJoinTask, "delete signalling end!");
  }
  if (startSignalling(scheduleUrl)) return;
  const RoomIdentity room = roomIdentity();
  STROVA_LOG_AS(kLogError, kJoinTask,
                "getConfig error, sdkAppId:" << room.sdkAppId << " roomId:" << logtext::Outside(room.roomId)
                                             << " userId:" << logtext::OutsideId(room.userId));
  // Set before the callback, so that an observer calling Join from inside onJoined starts a new
  // join and does not get 1 for a repeated one.
  m_left = true;
  ObserverBinding binding = observerBinding();
  if (binding.observer != nullptr) binding.observer->onJoined(room.userId.c_str(), false, binding.userData);
}

// What both ways of leaving do on the caller's thread: the log line (under the name of the
// calling method), the flags and the local-leave event with the room's identity.
void MediaEngine::announceLeave(const char* function) {
  const RoomIdentity room = roomIdentity();
  STROVA_LOG_AS(
      kLogInfo, function,
      "leave roomId:" << logtext::Outside(room.roomId) << " userId:" << logtext::OutsideId(room.userId));
  {
    // onUserJoined compares the count and clears m_left under this same mutex, so it cannot slip
    // in between these two changes.
    std::lock_guard<std::mutex> lock(m_presenceMutex);
    m_left = true;
    ++m_leaveCount;
  }
  EngineEvent event(EV_SIGNAL_LOCAL_LEAVE);
  event.setAttr("sdkappid", std::to_string(static_cast<unsigned>(room.sdkAppId)));
  event.setAttr("roomId", room.roomId);
  event.setAttr("userId", room.userId);
  onEvent(event);
}

int MediaEngine::Leave() {
  announceLeave("MediaEngine::Leave");
  if (canPost()) m_runLoop->postTask([this] { leaveTask(); });
  return 0;
}

void MediaEngine::leaveTask() {
  if (!m_sigalling) return;
  closeAllConnections(kLeaveTask);
  leaveSignalling();
}

// Leave and kick: every peer connection closes (with step lines under logAs's name when given), the sending
// stream object stays, the remote streams go.
void MediaEngine::closeAllConnections(const char* logAs) {
  if (m_localStream) {
    if (logAs) STROVA_LOG_AS(kLogInfo, logAs, "leave delete local peerconnection begin!");
    deletePeerConnections(m_localStream);
    if (logAs) STROVA_LOG_AS(kLogInfo, logAs, "leave delete local peerconnection end!");
  }
  for (auto& [user, stream] : m_remoteStreams) {
    if (logAs)
      STROVA_LOG_AS(kLogInfo, logAs,
                    "leave delete remote peerconnection begin! userId:" << logtext::OutsideId(user));
    deletePeerConnections(stream);
    if (logAs)
      STROVA_LOG_AS(kLogInfo, logAs,
                    "leave delete remote peerconnection end! userId:" << logtext::OutsideId(user));
    // stream refers to the map's own value, so this empties the entry and drops the engine's
    // reference at once; clear() then removes the empty entries.
    stream.reset();
  }
  m_remoteStreams.clear();
  // addRemoteChannel checks this count against kMaxRemoteTracks, so a stale value would use up the
  // next room's allowance.
  m_remoteTrackCount = 0;
}

// Unlike Leave, this leaves the peer connections alone and deletes the signalling client.
// IsJoined() is already false on return, while the client goes later, on the loop.
int MediaEngine::SignalLeave() {
  announceLeave("MediaEngine::SignalLeave");
  if (canPost()) m_runLoop->postTask([this] { signalLeaveTask(); });
  return 0;
}

void MediaEngine::signalLeaveTask() {
  if (!m_sigalling) return;
  leaveSignalling();
  STROVA_LOG_AS(kLogInfo, kSignalLeaveTask, "delete signalling begin!");
  deleteSignalling();
  STROVA_LOG_AS(kLogInfo, kSignalLeaveTask, "delete signalling end!");
}

bool MediaEngine::IsJoined() { return !m_left; }

void MediaEngine::sendMassage2Server(const std::string& message, const std::string& userId) {
  if (!canPost()) return;
  m_runLoop->post([this, message, userId] {
    LOG_INFO("content:" << logtext::Outside(message));
    // Whether a client exists is decided when the task runs; without one the message is dropped
    // and the caller is not told.
    if (m_sigalling) signallingSendCustomMsg(message, userId);
  });
}

}  // namespace strova
