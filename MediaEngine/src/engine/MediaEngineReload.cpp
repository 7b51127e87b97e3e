// Reports that end or rebuild the engine's presence in its room: a reload of silent signalling
// (from the signalling client or the monitoring task), a kick by the room service, and retired
// socket.io clients handed over for deletion on the clean-up timer.
#include "base/RunLoop.h"
#include "engine/EngineEventTable.h"
#include "engine/MediaEngine.h"
#include "log/engine_log.h"
#include "outside_ids.h"
#include "outside_text.h"
#include "sio/client.h"

namespace strova {
namespace {

// The tasks' lines are named after the report that posts them.
constexpr char kReloadTask[] = "MediaEngine::onReload::task";
constexpr char kKickTask[] = "MediaEngine::onKick::task";

}  // namespace

// The reconnect event is raised at once on the reporting thread, and it goes out even if the loop
// can take no more work. The reload itself waits for the loop, where the signalling client and the
// remote streams are handled.
void MediaEngine::onReload(bool checkMedia) {
  EngineEvent event = roomEvent(EV_SIGNAL_AUTO_RECONNECT);
  event.setLevel(3);
  onEvent(event);
  if (canPost()) m_runLoop->post([this, checkMedia] { reloadTask(checkMedia); });
}

// Has four ways out: the room was already left, there is no signalling client, signalling and
// media are both down so the engine gives up the room, or the configuration is fetched again and
// the room rejoined. Only the third, and a failed fetch in the fourth, tell the observer that
// joining failed.
void MediaEngine::reloadTask(bool checkMedia) {
  const RoomIdentity room = roomIdentity();
  const void* client = m_sigalling.get();
  if (m_left) {
    // A room that was left is never rejoined by a reload.
    STROVA_LOG_AS(kLogInfo, kReloadTask,
                  "reload has leaved, m_sigalling:" << client << " userId:" << logtext::OutsideId(room.userId)
                                                    << " roomId:" << logtext::Outside(room.roomId));
    return;
  }
  STROVA_LOG_AS(kLogInfo, kReloadTask,
                "reload room config m_sigalling:" << client << " userId:" << logtext::OutsideId(room.userId)
                                                  << " roomId:" << logtext::Outside(room.roomId));
  if (!m_sigalling) return;
  // Live media is looked for only if the caller asked and lumoData() is not empty; otherwise the
  // task goes straight to the refetch. One connected stream, local or remote, is enough to go on.
  if (checkMedia && !lumoData().empty()) {
    bool mediaUp = false;
    if (m_localStream && streamState(m_localStream) == kPeerStateConnected) {
      STROVA_LOG_AS(kLogInfo, kReloadTask,
                    "local stream is connected sdkAppId: " << room.sdkAppId
                                                           << " roomId:" << logtext::Outside(room.roomId)
                                                           << " userId:" << logtext::OutsideId(room.userId));
      mediaUp = true;
    }
    // Walked even when the local stream is connected, which then only adds a log line. The first
    // connected remote stream ends the search.
    for (const auto& [user, stream] : m_remoteStreams) {
      if (streamState(stream) == kPeerStateConnected) {
        STROVA_LOG_AS(kLogInfo, kReloadTask,
                      "remote stream is connected sdkAppId: "
                          << room.sdkAppId << " roomId:" << logtext::Outside(room.roomId)
                          << " local userId:" << logtext::OutsideId(room.userId)
                          << " remote userId:" << logtext::OutsideId(user));
        mediaUp = true;
        break;
      }
    }
    if (!mediaUp) {
      STROVA_LOG_AS(kLogInfo, kReloadTask,
                    "signal and media all disconnect, we should GetRtcConfig from mqtt sdkAppId:"
                        << room.sdkAppId << " roomId:" << logtext::Outside(room.roomId)
                        << " userId:" << logtext::OutsideId(room.userId));
      deleteSignalling();
      // Makes this outcome final: the next reload stops at the m_left test instead of trying to
      // fetch and join.
      m_left = true;
      reportJoinFailed(room.userId);
      return;
    }
  }
  // True ends the task without telling the observer anything from here.
  if (signallingRefetchAndJoin()) return;
  // The engine still counts as joined: a later reload tries the fetch again.
  STROVA_LOG_AS(kLogError, kReloadTask,
                "getConfig error, sdkAppId:" << room.sdkAppId << " roomId:" << logtext::Outside(room.roomId)
                                             << " userId:" << logtext::OutsideId(room.userId));
  reportJoinFailed(room.userId);
}

// Always reports failure. The id pointer is valid only during the callback, so an observer that
// needs it longer must copy the text.
void MediaEngine::reportJoinFailed(const std::string& userId) {
  withObserver(
      [&](IMediaObserver* observer, void* userData) { observer->onJoined(userId.c_str(), false, userData); });
}

void MediaEngine::onKick(int code, const std::string& reason) {
  const RoomIdentity room = roomIdentity();
  LOG_INFO("onkick userId:" << logtext::OutsideId(room.userId, 2) << " code:" << code
                            << " reason:" << logtext::OutsideShare(reason, 2));
  {
    // The flag and the counter change together under the lock, on the reporting thread. Because
    // this happens before kickTask is posted, a reload task that starts in between already sees
    // the room as left and does not rejoin.
    std::lock_guard<std::mutex> lock(m_presenceMutex);
    m_left = true;
    ++m_leaveCount;
  }
  EngineEvent event = roomEvent(EV_SIGNAL_KICK);
  event.setLevel(4);
  event.setAttr("code", code);
  event.setAttr("reason", reason);
  onEvent(event);
  if (canPost()) m_runLoop->post([this] { kickTask(); });
}

// Tears down in a fixed order: connections first, then signalling, and the observer last, so its
// callbacks run when the engine has finished with the room. Without a signalling client nothing is
// closed and neither callback is made.
void MediaEngine::kickTask() {
  if (!m_sigalling) return;
  closeAllConnections(nullptr);
  STROVA_LOG_AS(kLogInfo, kKickTask, "delete signalling begin!");
  deleteSignalling();
  STROVA_LOG_AS(kLogInfo, kKickTask, "delete signalling end!");
  withObserver([&](IMediaObserver* observer, void* userData) {
    // One copy of the id serves both callbacks, keeping the pointer valid throughout; kicked is
    // reported before left.
    const std::string user = userId();
    STROVA_LOG_AS(kLogInfo, kKickTask, "onkick begin!, userId=" << logtext::OutsideId(user));
    observer->onUserKicked(user.c_str(), userData);
    observer->onUserLeaved(user.c_str(), userData);
    STROVA_LOG_AS(kLogInfo, kKickTask, "onkick end!, userId=" << logtext::OutsideId(user));
  });
}

// Takes over ownership of the client, so the caller must not use or delete it afterwards. The
// queue holds an untyped pointer, and the cast back to sio::client is what makes delete run the
// right destructor.
void MediaEngine::onDeleteSocketIo(sio::client* client) {
  queueSocketIoForDeletion(client, [](void* retired) { delete static_cast<sio::client*>(retired); });
}

}  // namespace strova
