// Server-mode manager: the windows' connection, peer and signalling states as the engines report
// them, the status published to the service, and the state callbacks of connected windows.
#include "manager/shared/event_codes.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

// ReportStateEvents puts code into the Id of its second event and level into the EventLevel; a
// code of 0 makes it take the path for unknown states.
struct NamedState {
  int32_t code;
  int32_t level;
};

// Peer states 0-5 and signalling states 1-5 with their report codes and levels; code 0: unknown.
NamedState PeerStateEvent(int32_t state) {
  static const NamedState kTable[] = {{kEventIcePair, 1},      {kEventIceConnect, 2},
                                      {kEventIceSuccess, 2},   {kEventIceDisconnect, 2},
                                      {kEventIceReconnect, 3}, {kEventIceFailed, 4}};
  // The table is indexed by the state itself, so the order of its rows must follow the state
  // numbers. State 4 gives kEventIceReconnect with level 3; 6 or -1 gives code 0 with level 1.
  return state >= 0 && state <= 5 ? kTable[state] : NamedState{0, 1};
}

// Signalling states start at 1, so the row is state - 1: state 3 reads row 2,
// kEventRtcSignalDisconnect with level 2. State 0 is unknown here, unlike for a peer.
NamedState SignalStateEvent(int32_t state) {
  static const NamedState kTable[] = {{kEventRtcSignalConnect, 1},
                                      {kEventRtcSignalConnected, 2},
                                      {kEventRtcSignalDisconnect, 2},
                                      {kEventRtcSignalReconnect, 3},
                                      {kEventRtcSignalFailed, 4}};
  return state >= 1 && state <= 5 ? kTable[state - 1] : NamedState{0, 1};
}

// These states make rtcOnPeerConnectionState treat the window as lost. State 4, a reconnect, is
// not among them, so a window keeps its connection while the engine tries again.
bool IsPeerDisconnection(int32_t state) { return state == 0 || state == 3 || state == 5; }

}  // namespace

// Gives -1 for a window out of range, which keeps it apart from state 0, the value a lost window
// is set to.
int32_t KeloManagerServer::ConnectionStatus(int32_t conn_fd) const {
  if (conn_fd < 0 || static_cast<size_t>(conn_fd) >= window_states_.size()) return -1;
  return LoadFigure(window_states_[static_cast<size_t>(conn_fd)]);
}

// Sums the windows up into one status, where one connected window outweighs those still
// connecting. With window states 2, 1, 0 and 0 the counts are ready 2, connecting 1 and connected
// 1, so "connected" is published.
void KeloManagerServer::UpdateStatus() {
  int32_t ready = 0, connecting = 0, connected = 0;
  for (const int32_t& figure : window_states_) {
    const int32_t state = LoadFigure(figure);
    if (state == 0 || state == 3) ++ready;
    if (state == 1) ++connecting;
    if (state == 2) ++connected;
  }
  const char* status = "ready";
  if (connecting > 0 && connected == 0) {
    status = "connecting";
  } else if (connected > 0) {
    status = "connected";
  }
  if (ready == 0) status = "ready";  // every window busy
  KELO_LOG_TAG(kLogKey, LogTag::kStatus, "UpdateStatus, MQTT status change to " << status);
  ReportStatus(status);
}

// Sends two events for each state change: a general one numbered by the state, then one with the
// named code, the gateway and the stream. A negative key stands for the gateway as a whole and is
// left out of the message.
void KeloManagerServer::ReportStateEvents(const std::string& gwid, int32_t key, int32_t state, bool peer) {
  std::string msg = "gwid:" + gwid;
  if (key >= 0) msg += ", stream_id:" + std::to_string(key);
  const NamedState named = peer ? PeerStateEvent(state) : SignalStateEvent(state);
  EventInfo event;
  event.Time = GetSystemTimeMs();
  event.Msg = msg;
  event.EventLevel = 1;
  if (named.code != 0) {
    // Peer states 0-5 become ids 19-24 and signalling states 1-5 become ids 3-7, so the two ranges
    // do not overlap. State 5, failed in both tables, carries code -1.
    event.Id = (peer ? 19 : 2) + state;
    event.Code = state == 5 ? -1 : 0;
  } else {
    event.Id = 0;
    event.Code = -1;
    event.Msg +=
        (peer ? ", unknow PeerConnectionState: " : ", unknow MediaEngineState: ") + std::to_string(state);
  }
  // The copy must be taken before event is moved away. For an unknown state it is also what goes
  // out second, with the gateway and stream added.
  EventInfo second = event;
  UpdateEventInfo(std::move(event));
  if (named.code != 0) {
    second = EventInfo();
    second.Id = named.code;
    second.Time = GetSystemTimeMs();
    second.Msg = msg;
    second.EventName = EventCodeName(named.code);
    second.EventLevel = named.level;
  }
  second.Gwid = gwid;
  second.streamId = key;
  UpdateEventInfo(std::move(second));
}

// Works in two halves: the window figures and the signalling client are brought up to date on the
// calling thread, and the application hears of lost windows on callback_thread_.
void KeloManagerServer::rtcOnPeerConnectionState(const std::string& gwid, int32_t stream_id, int32_t state) {
  ReportStateEvents(gwid, stream_id, state, true);
  KELO_LOG_TAG(kLogKey, LogTag::kStatus,
               "onPeerConnectionState, gwid=" << gwid << ", stream_id=" << stream_id << ", state=" << state);
  std::vector<std::pair<int32_t, int32_t>> windows;  // (stream id, window)
  if (stream_id >= 0) {
    const int32_t w = registry_.GetConnFd(gwid, stream_id);
    // A stream without a window has no figures to change, so neither the status nor a callback
    // follows; the events above have been sent by then.
    if (w < 0) return;
    windows.emplace_back(stream_id, w);
  } else {
    // A negative stream id means the state holds for the whole gateway, so it is applied to each
    // of its streams that has a window.
    for (int32_t s : registry_.GetStreamIds(gwid)) {
      const int32_t w = registry_.GetConnFd(gwid, s);
      if (w >= 0) windows.emplace_back(s, w);
    }
  }
  const bool disconnection = IsPeerDisconnection(state);
  std::vector<std::pair<int32_t, int32_t>> lost;
  auto client = LockSignalClient();
  for (const auto& [s, w] : windows) {
    const size_t slot = static_cast<size_t>(w);
    if (slot >= window_states_.size()) continue;
    StoreFigure(peer_states_[slot], state);
    // A new connection checking its path (or the old one back) is what the window's next frame
    // comes from.
    const bool tracked = slot < awaiting_connection_.size();
    // States 1 and 2 clear the mark and the losses 0, 3 and 5 set it below; state 4 leaves it as
    // it was.
    if (tracked && (state == 1 || state == 2)) StoreFigure(awaiting_connection_[slot], 0);
    if (!disconnection) continue;
    if (tracked) StoreFigure(awaiting_connection_[slot], 1);
    // The next connection may bring a gateway that started again, with a clock of its own: its
    // frames are measured only against the offsets it sends, never against those of the last one.
    if (ValidWindow(w)) latency_states_[slot]->Reset(steady_now_ms_(), false);
    // One report per loss, however many threads see it.
    if (__atomic_exchange_n(&window_states_[slot], 0, __ATOMIC_RELAXED) != 0) {
      lost.emplace_back(s, w);
      if (client) {
        client->UpdateDisconnect(SessionId(w), gwid, LoadFigure(first_widths_[slot]),
                                 LoadFigure(first_heights_[slot]), sdk_mode_name());
      }
    }
    SetReportedSessionId(w, std::string());
  }
  // The client is let go before UpdateStatus, which needs the figures already changed by the loop
  // above.
  client.reset();
  UpdateStatus();
  if (!disconnection) return;
  callback_thread_.ASync(
      [this, gwid, lost] {
        // state_cb is read when the task runs, so a callback replaced in the meantime is the one
        // called. gwid and lost are copies, as the caller's data may be gone by then.
        const CallbackPair<StateCallbackFn> cb = state_cb;
        for (const auto& [s, w] : lost) {
          // TakeReportedState is asked before the callback is tested, so it is called even when no
          // callback is set.
          if (s < 0 || !TakeReportedState(w, 0) || !cb.fn) continue;
          KELO_LOG_TAG(kLogKey, LogTag::kStatus,
                       "Status Change, kDisconnect, peer disconnect, gwid=" << gwid << ", stream_id=" << s
                                                                            << ", conn_fd=" << w);
          cb.fn(cb.user_data, gwid.c_str(), s, w, 0);
        }
      },
      "KeloManagerServer::rtcOnPeerConnectionState:1376");
}

void KeloManagerServer::rtcOnMediaEngineState(const std::string& gwid, int32_t stream_id, int32_t state) {
  ReportStateEvents(gwid, stream_id, state, false);
  if (stream_id < 0) {
    // Without a stream id the signalling state belongs to the gateway, and each of its windows in
    // range gets it.
    for (int32_t w : registry_.GetWindowFds(gwid)) {
      if (w >= 0 && static_cast<size_t>(w) < signal_states_.size()) StoreFigure(signal_states_[w], state);
    }
    return;
  }
  const int32_t w = registry_.GetConnFd(gwid, stream_id);
  // GetConnFd answers -1 or -2 when there is no window; the test on w keeps these from being used
  // as an index.
  if (w >= 0 && static_cast<size_t>(w) < signal_states_.size()) StoreFigure(signal_states_[w], state);
}

void KeloManagerServer::PostConnectedTask(const std::string& gwid, int32_t stream_id, int32_t conn_fd,
                                          const char* task_name) {
  callback_thread_.ASync(
      [this, gwid, stream_id, conn_fd] {
        // When TakeReportedState declines the state, the task ends with no log line and no
        // callback.
        if (!TakeReportedState(conn_fd, 2)) return;
        KELO_LOG_TAG(kLogKey, LogTag::kStatus,
                     "Status Change, kConnected, gwid=" << gwid << ", stream_id=" << stream_id
                                                        << ", conn_fd=" << conn_fd);
        const CallbackPair<StateCallbackFn> cb = state_cb;
        if (cb.fn) cb.fn(cb.user_data, gwid.c_str(), stream_id, conn_fd, 2);
      },
      task_name);
}
