// Server-mode manager: letting go of windows and of gateways without a live window.
#include <algorithm>

#include "common/text_helpers.h"
#include "manager/shared/event_codes.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace {
constexpr int32_t kStreamMessage = 14;
}  // namespace

// Lets go of the listed windows, or of all windows when the list is null or num is 0. Status and
// gateway cleanup follow once, after all the windows are done.
int32_t KeloManagerServer::DisconnectPeer(const int32_t* window_fds, int32_t num) {
  KeloManagerInterface::DisconnectPeer(window_fds, num);
  EventInfo event = UserOperationEvent("DisconnectPeer", "");
  const std::string listed = FormatIntArray(window_fds, num);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "DisconnectPeer, conn_fds= " << listed << ", num=" << num);
  event.SetAttr("desc", "DisconnectPeer");
  event.SetAttr("connfds", listed);
  // A negative count with a list names no window anyone meant: refused like a bad window.
  if (window_fds && (num < 0 || CheckConnFds(max_streams_, window_fds, num) < 0)) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect, "DisconnectPeer error, conn_fds invalid");
    // The refused call is still reported as a user operation, with the error attached and a level
    // of 4, before the method returns.
    event.SetAttr("error", "DisconnectPeer error, conn_fds invalid");
    event.EventLevel = 4;
    ReportUserOperation(std::move(event));
    return KELO_ERR_INVALID_ARGS;
  }
  ReportUserOperation(std::move(event));
  std::vector<int32_t> windows;
  if (window_fds && num != 0) {
    windows.assign(window_fds, window_fds + num);
  } else {
    // With max_streams_ at 4 this lists windows 0 to 3. Those showing nothing are skipped in
    // DoDisconnectPeer, so they need no filter here.
    for (int32_t w = 0; w < max_streams_; ++w) windows.push_back(w);
  }
  DoDisconnectPeer(windows, static_cast<int32_t>(windows.size()));
  UpdateStatus();
  CheckDisconnect();
  return KELO_OK;
}

// The windows vector decides what is freed; count is just logged. Each window is torn down first,
// then the gateways are told, the sessions closed and the application informed. UpdateStatus and
// CheckDisconnect are left to the callers: ConnectPeer frees windows halfway through, and a check
// at that point could destroy the engine of a gateway about to get its window back.
void KeloManagerServer::DoDisconnectPeer(const std::vector<int32_t>& windows, int32_t count) {
  KELO_LOG_OWN(kLogInfo, "DoDisconnectPeer, conn_fds=" << FormatIntVector(windows) << ", num=" << count);
  std::vector<WindowStream> gone;
  // One message per gateway, carrying only its own streams, in the order of the windows.
  std::vector<std::pair<std::string, std::vector<int32_t>>> messages;
  for (int32_t w : windows) {
    // Looked up before RemoveWindow below, because the gateway and stream are still needed for the
    // messages, the session report and the callback. A negative stream means the window shows
    // nothing.
    const auto [g, s] = registry_.WindowFindStream(w);
    if (s < 0) {
      KELO_LOG_TAG_OWN(kLogKey, LogTag::kStatus, "DoDisconnectPeer, WindowFindStream " << w << ", ret=" << s);
      continue;
    }
    const size_t slot = static_cast<size_t>(w);
    gone.push_back({g, s, w});
    // Windows 0, 1 and 2 showing A/1, B/0 and A/3 give two messages: A with streams 1 and 3, B
    // with stream 0. The captures are written as g = g because structured bindings cannot be
    // captured by plain name before C++20.
    auto message =
        std::find_if(messages.begin(), messages.end(), [&g = g](const auto& m) { return m.first == g; });
    if (message == messages.end()) message = messages.insert(messages.end(), {g, {}});
    message->second.push_back(s);

    EventInfo stop;
    stop.Id = kEventRtcPullStreamStop;
    stop.Time = GetSystemTimeMs();
    stop.Code = 0;
    stop.Msg = "stop pull stream: " + std::to_string(w);
    stop.EventName = EventCodeName(kEventRtcPullStreamStop);
    stop.EventLevel = 2;
    stop.source = "controler";
    stop.Gwid = g;
    stop.streamId = w;
    // The session id is still set at this point; it is cleared after the loop.
    stop.SessionId = SessionId(w);
    stop.Stime = -1;
    UpdateEventInfo(std::move(stop));

    const bool tracked = slot < window_states_.size();
    // 3 marks the window as being let go. CheckDisconnect already treats it as not live, and it
    // becomes 0 once the removal has been handed over.
    if (tracked) StoreFigure(window_states_[slot], 3);
    RunControlTask(
        [this, g = g, s = s, w]() -> int32_t {
          // Unsubscribing comes before RemoveWindow, while the registry still ties the window to
          // its stream. A failed step is logged and the next one runs regardless.
          const int32_t r1 = registry_.RtcUnsubscribeVideo(g, s);
          KELO_LOG_OWN(kLogInfo, "RtcUnsubscribeVideo, ret=" << r1);
          const int32_t r2 = registry_.RtcUnSubscribeAudio(g);
          KELO_LOG_OWN(kLogInfo, "RtcUnSubscribeAudio, ret=" << r2);
          const int32_t r3 = registry_.RemoveWindow(w);
          KELO_LOG_OWN(kLogInfo, "RemoveWindow, win_fd=" << w << ", ret=" << r3);
          return r3;
        },
        "KeloManagerServer::DoDisconnectPeer:2283", -3);

    ResetLatencyWindow(w);  // the latency figures and the first-decode mark
    if (tracked) {
      StoreFigure(window_states_[slot], 0);
      // These two arrays are indexed under the size check made for window_states_, so the three
      // must be kept at the same size.
      StoreFigure(peer_states_[slot], 3);
      StoreFigure(signal_states_[slot], 3);
      if (slot < first_frame_reported_.size()) StoreFigure(first_frame_reported_[slot], 0);
      if (slot < awaiting_connection_.size()) StoreFigure(awaiting_connection_[slot], 0);
      ResetWindowState(w);
      OnCloseMediaReport(g, w);
    }
    if (!file_path_cfg_.empty()) {
      std::lock_guard<std::mutex> lock(media_lock_);
      auto recorder = recorders_.find(w);
      if (recorder != recorders_.end()) {
        if (recorder->second) recorder->second->Close();
        recorders_.erase(recorder);
      }
    }
    bool pushing = false;
    {
      // Only the lookup is done under media_lock_. StopMediaPush is called after the release, so
      // it may take the lock itself; a std::mutex cannot be locked twice by one thread.
      std::lock_guard<std::mutex> lock(media_lock_);
      auto pusher = pushers_.find(w);
      pushing = pusher != pushers_.end() && pusher->second;
    }
    if (pushing) StopMediaPush(w);
  }

  for (const auto& [gwid, streams] : messages) {
    const std::string message = "{\"type\":1,\"streams\":" + FormatIntVector(streams) + "}";
    SendSignalMessage(gwid, message, kStreamMessage);
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kStatus,
                     "doDisconnectPeer, send disconnect msg succ, msg=" << message << ", gwid=" << gwid);
  }
  for (const WindowStream& entry : gone) {
    const size_t slot = static_cast<size_t>(entry.conn_fd);
    // The session id and first frame size are read here, so this has to come before the ids are
    // cleared below. The ids are cleared even when there is no signal client.
    if (auto client = LockSignalClient(); client && slot < first_widths_.size()) {
      client->UpdateDisconnect(SessionId(entry.conn_fd), entry.gwid, LoadFigure(first_widths_[slot]),
                               LoadFigure(first_heights_[slot]), sdk_mode_name());
    }
    SetSessionId(entry.conn_fd, std::string());
    SetReportedSessionId(entry.conn_fd, std::string());
  }
  // The list is copied into the task, which may run after this method has returned.
  // TakeReportedState is evaluated before the callback is tested, so it runs for each window even
  // if no callback is set.
  callback_thread_.ASync(
      [this, gone] {
        const CallbackPair<StateCallbackFn> cb = state_cb;
        for (const WindowStream& entry : gone) {
          // A window that is down already (its connection failed) has reported it.
          if (!TakeReportedState(entry.conn_fd, 0) || !cb.fn) continue;
          KELO_LOG_TAG_OWN(kLogKey, LogTag::kStatus,
                           "Status Change, kDisconnect, gwid=" << entry.gwid
                                                               << ", stream_id=" << entry.stream_id
                                                               << ", conn_fd=" << entry.conn_fd);
          cb.fn(cb.user_data, entry.gwid.c_str(), entry.stream_id, entry.conn_fd, 0);
        }
      },
      "KeloManagerServer::DoDisconnectPeer:2348");
}

// Releases each gateway that has no live window. Window states 0 and 3 do not count as live, nor
// do windows outside the range: states 0 and 3 give a count of 0 and the gateway goes, while 0, 3
// and 1 give 1 and it stays. A gateway with no windows at all also counts 0.
void KeloManagerServer::CheckDisconnect() {
  for (const std::string& g : registry_.GetGatewayIds()) {
    int32_t live = 0;
    for (int32_t w : registry_.GetWindowFds(g)) {
      if (w < 0 || w >= max_streams_ || static_cast<size_t>(w) >= window_states_.size()) continue;
      const int32_t state = LoadFigure(window_states_[static_cast<size_t>(w)]);
      if (state != 0 && state != 3) ++live;
    }
    KELO_LOG_TAG(kLogKey, LogTag::kDisconnect,
                 "CheckDisconnecnt, disconnect count, gwid=" << g << ", count=" << live);
    if (live != 0) continue;
    control_thread_.ASync(
        [this, g] {
          // Torn down from the inside out: audio is unpublished, then its channel is destroyed,
          // then the engine they belong to. An error from the channel is logged and does not keep
          // the engine alive.
          registry_.RtcUnpublishAudio(g);
          KELO_LOG(kLogInfo, "CheckDisconnecnt, Unpublish audio, gwid=" << g);
          const int32_t r = registry_.DestroyLocalMediaChannel(g);
          if (r < 0) {
            KELO_LOG(kLogError,
                     "CheckDisconnecnt, DestroyLocalMediaChannel audio error, gwid=" << g << ", ret=" << r);
          } else {
            KELO_LOG(kLogInfo, "CheckDisconnecnt, DestroyLocalMediaChannel audio, gwid=" << g);
          }
          KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "CheckDisconnecnt DestroyMediaEngine, gwid=" << g);
          const int32_t t = registry_.DestroyMediaEngine(g);
          KELO_LOG(kLogInfo, "RemoveWindow, ret=" << t);
        },
        "KeloManagerServer::CheckDisconnect:1670");
  }
}
