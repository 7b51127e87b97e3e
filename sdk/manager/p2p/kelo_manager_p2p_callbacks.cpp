// Peer-to-peer manager: the engines' reports other than media. Each slot's connection state
// follows its peer connection; the service hears of engine, signalling, session, room, candidate
// and microphone happenings through report events; a gateway stream that joins its room is
// connected; a gateway's video channel is previewed in the slot's window.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "IMediaEngine.h"
#include "manager/shared/event_codes.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace {

// Engine texts may be null, and building a std::string from null is undefined; here null reads as
// empty.
const char* Text(const char* text) { return text ? text : ""; }

// A candidate as it may be reported: its last field, the connection token, is masked.
std::string MaskCandidate(const std::string& candidate) {
  // Masks only a text that starts with "candidate" and whose last field has at least 16
  // characters. A line ending in "typ host" stays whole, since "host" has 4, while a final field
  // of 20 characters becomes "******".
  const size_t last = candidate.find_last_of(' ');
  if (candidate.rfind("candidate", 0) == 0 && last != std::string::npos &&
      candidate.size() - last - 1 >= 16) {
    return candidate.substr(0, last + 1) + "******";
  }
  return candidate;
}

}  // namespace

namespace {

// The gateway id (the text before the last "_") and the stream id (the digits after it) of a
// gateway stream's user id.
std::pair<std::string, int32_t> SplitSender(const char* user_id) {
  // Cutting at the last "_" lets a gateway id contain underscores itself: "gw_a_3" gives "gw_a"
  // and 3.
  const char* cut = std::strrchr(user_id, '_');
  std::string gwid(user_id, cut ? static_cast<size_t>(cut - user_id) : std::strlen(user_id));
  // Without a "_" the whole text is the gateway id and the digits are read from its start: "gw"
  // gives stream 0, "42" gives gateway "42" with stream 42.
  const char* tail = cut ? cut + 1 : user_id;
  int32_t stream_id = 0;
  // Nine digits at most keep the value within int32_t, as 999999999 still fits. Reading stops at
  // the first other character, so "gw_12x" gives 12 and "gw_" gives 0.
  for (size_t digits = 0; digits < 9 && tail[digits] >= '0' && tail[digits] <= '9'; ++digits) {
    stream_id = stream_id * 10 + (tail[digits] - '0');
  }
  return {std::move(gwid), stream_id};
}

}  // namespace

// user_id must not be null, since SplitSender reads it directly. An unbound sender still yields
// its gateway and stream id, with conn_fd -1, so callers check the slot before indexing with it.
KeloManager::SlotOf KeloManager::FindSlot(const char* user_id) {
  auto [gwid, stream_id] = SplitSender(user_id);
  // The lookup needs gwid, so it has to come before the move in the next line.
  const int32_t conn_fd = FindConnFd(gwid, stream_id);
  return SlotOf(std::move(gwid), stream_id, conn_fd, user_id);
}

int32_t KeloManager::SlotOfEngine(const void* user_data) const {
  // Slot engines are registered with their element of signal_states_ as user data.
  const auto* figure = static_cast<const int32_t*>(user_data);
  // The pointer is only compared, never read, so null or foreign user data simply matches no
  // element and gives -1.
  for (size_t i = 0; i < signal_states_.size(); ++i) {
    if (&signal_states_[i] == figure) return static_cast<int32_t>(i);
  }
  return -1;
}

FrameRoutePtr KeloManager::RouteOfSender(const char* user_id, const void* user_data) {
  const int32_t slot = SlotOfEngine(user_data);
  if (slot >= 0 && static_cast<size_t>(slot) < slot_routes_.size()) {
    FrameRoutePtr route = LoadRoute(slot_routes_[static_cast<size_t>(slot)]);
    // The bound route counts only if its sender is this very user. A report from another user on
    // the same engine goes through the lookup by id instead of being credited to the slot's
    // stream.
    if (route && route->sender == user_id) return route;
  }
  auto [gwid, stream_id] = SplitSender(user_id);
  const int32_t conn_fd = FindConnFd(gwid, stream_id);
  return std::make_shared<const FrameRoute>(std::move(gwid), stream_id, conn_fd, user_id);
}

bool KeloManager::IsOwnId(const std::string& user_id, const std::string& gwid) const {
  // The second comparison catches the slot users: "op_2" splits into gateway id "op", which equals
  // the own id "op".
  return user_id == self_id_ || gwid == self_id_;
}

void KeloManager::ReportEvent(int32_t id, int32_t code, const std::string& msg, int32_t level, bool named) {
  EventInfo event;
  event.Id = id;
  event.Time = GetSystemTimeMs();
  event.Code = code;
  event.Msg = msg;
  // Without named, EventName keeps its default, and the event is known by its number alone.
  if (named) event.EventName = EventCodeName(id);
  event.EventLevel = level;
  UpdateEventInfo(std::move(event));
}

// One happening goes out twice, first under a plain number and then under a named event code, both
// with the same code and text.
void KeloManager::ReportEventPair(int32_t first_id, int32_t second_id, int32_t code, const std::string& msg) {
  ReportEvent(first_id, code, msg);
  ReportEvent(second_id, code, msg, 1, true);
}

// Works in stages: the service's events go out first, then the slot is found, its state is changed
// and queued under the lock, and after the lock is released come the status, the signal client and
// the application's callback.
void KeloManager::onPeerConnectionState(const char* userId, PeerState state, void*) {
  const int32_t n = static_cast<int32_t>(state);
  // Indexed by the numeric value of PeerState, so the rows must stay in the order of that enum:
  // value 2 reports 21 and kEventIceSuccess.
  static const int32_t kPairs[6][2] = {{19, kEventIcePair},      {20, kEventIceConnect},
                                       {21, kEventIceSuccess},   {22, kEventIceDisconnect},
                                       {23, kEventIceReconnect}, {24, kEventIceFailed}};
  if (n >= 0 && n <= 5) {
    ReportEventPair(kPairs[n][0], kPairs[n][1], 0, std::string());
  } else {
    const std::string msg = "unkown peer connection state" + std::to_string(n);
    ReportEvent(0, -1, msg);
    ReportEvent(0, -1, msg);
  }
  // The events above are already out at this point; without a usable user id only the slot's part
  // is left undone.
  if (!userId || std::string(userId).size() < 2) {
    KELO_LOG(kLogError, "onPeerConnectionState userId empty, PeerState=" << n);
    return;
  }
  KELO_LOG(kLogInfo, "onPeerConnectionState userId=" << logtext::OutsideId(userId) << ", PeerState=" << n);
  const SlotOf slot = FindSlot(userId);
  // The own users are bound to no slot, so they leave before SlotOrWarn, which would log a warning
  // for them.
  if (IsOwnId(userId, slot.gwid)) return;
  if (!SlotOrWarn("onPeerConnectionState", slot)) return;
  const size_t s = static_cast<size_t>(slot.conn_fd);
  StoreFigure(peer_states_[s], n);
  const std::string where = "gwid=" + slot.gwid + ", stream_id=" + std::to_string(slot.stream_id) +
                            ", conn_fd=" + std::to_string(slot.conn_fd);
  // The slot's next state: 0 down, 1 connecting, 2 connected; other notices leave it as it is.
  int32_t next = -1;
  switch (state) {
    case kPeerStateNew:
    case kPeerStateDisconnected:
    case kPeerStateFailed:
      next = 0;
      break;
    case kPeerStateConnecting:
    case kPeerStateReconnecting:
      next = 1;
      break;
    case kPeerStateConnected:
      next = 2;
      break;
    default:
      break;
  }
  // The state is changed, read and taken as the one the application hears in one step with a
  // disconnect's (RealDisconnectPeer): a notice that found the slot bound before a disconnect
  // unbound it and reported it down changes nothing any more.
  // Several notices can leave the slot's state as it was (disconnected, then failed): the
  // application hears only a change, and the changes in their order.
  int32_t before = 0;
  {
    std::lock_guard<std::mutex> lock(window_report_mutex_);
    // The slot was found before the lock was taken, so the binding is looked up again here; if it
    // has changed, the notice ends without a state change, a status update or a callback.
    if (FindConnFd(slot.gwid, slot.stream_id) != slot.conn_fd) return;
    before = LoadFigure(window_states_[s]);
    // With -1 the stored state stays, and the value read back below is the old one.
    if (next >= 0) StoreFigure(window_states_[s], next);
    const int32_t now = LoadFigure(window_states_[s]);
    // Connected, then disconnected, then failed gives the states 2, 0 and 0: the application hears
    // 2 and 0 once each.
    if (TakeReportedState(slot.conn_fd, now))
      state_reports_.Queue(StateReport{slot.gwid, slot.stream_id, slot.conn_fd, now});
  }
  switch (state) {
    case kPeerStateNew:
    case kPeerStateDisconnected:
    case kPeerStateFailed: {
      // The state from before this notice decides: failed after disconnected finds 0 already and
      // does not publish the status again.
      if (before != 0) UpdateStatus();
      KELO_LOG_TAG(kLogInfo, LogTag::kStatus, "Disconnect, " << where);
      // The local pointer holds the client for the length of the call. The session id is passed on
      // before it is cleared, as the disconnect message needs it.
      if (auto client = LockSignalClient()) {
        client->UpdateDisconnect(SessionId(slot.conn_fd), slot.gwid, LoadFigure(first_widths_[s]),
                                 LoadFigure(first_heights_[s]), sdk_mode_name());
        SetSessionId(slot.conn_fd, std::string());
      }
      break;
    }
    case kPeerStateConnecting:
    case kPeerStateReconnecting:
      // Connecting followed by reconnecting finds state 1 already, so the probe is sent and the
      // status updated only on the way into this state.
      if (before == 1) break;
      // The slot is only connecting at this point, so the probe must not be limited to connected
      // slots; with true it would not be sent.
      SendLatencyProbe(slot.conn_fd, false);
      KELO_LOG_TAG(kLogInfo, LogTag::kStatus, "Connecting, " << where);
      UpdateStatus();
      break;
    case kPeerStateConnected:
      if (before != 2) UpdateStatus();
      KELO_LOG_TAG(kLogInfo, LogTag::kStatus, "Connected, " << where);
      break;
    default:
      break;
  }
  // Runs with window_report_mutex_ released, so the application's callback may call back into the
  // manager without blocking on that lock.
  DeliverStateReports(slot.conn_fd);
}

void KeloManager::DeliverStateReports(int32_t conn_fd) {
  state_reports_.Deliver(conn_fd, [this](const StateReport& r) {
    // The callback and its user data are copied together, so the null check and the call use the
    // same function.
    const auto cb = state_cb;
    if (cb.fn) cb.fn(cb.user_data, r.gwid.c_str(), r.stream_id, r.conn_fd, r.state);
  });
}

void KeloManager::onMediaEngineState(MediaEngineState state, void* userData) {
  const int32_t m = static_cast<int32_t>(state);
  switch (state) {
    case kMediaEngineConnecting:
      ReportEventPair(3, kEventRtcSignalConnect, 0, std::string());
      break;
    case kMediaEngineOpen:
      ReportEventPair(4, kEventRtcSignalConnected, 0, std::string());
      break;
    case kMediaEngineLost:
      ReportEventPair(5, kEventRtcSignalDisconnect, 0, std::string());
      break;
    case kMediaEngineReconnecting:
      ReportEventPair(6, kEventRtcSignalReconnect, 0, std::string());
      break;
    case kMediaEngineFailed:
      // Unlike the other states, a failure gives its two events different codes: -1 on the plain
      // one, and 0 with level 4 on the named one.
      ReportEvent(7, -1, std::string());
      ReportEvent(kEventRtcSignalFailed, 0, std::string(), 4, true);
      break;
    default: {
      const std::string msg = "unknow MediaEngineState " + std::to_string(m);
      ReportEvent(0, -1, msg);
      ReportEvent(0, -1, msg);
      break;
    }
  }
  // For a slot engine this is its element of signal_states_, so the write updates that slot's
  // signalling state.
  if (userData) StoreFigure(*static_cast<int32_t*>(userData), m);
}

bool KeloManager::onInvite(const char* userId, void* userData) {
  const int32_t slot = SlotOfEngine(userData);
  const std::string from(Text(userId));
  bool accept = false;
  if (slot >= 0) {
    std::lock_guard<std::mutex> lock(conn_info_mutex_);
    auto it = conn_infos_.find(slot);
    // Compares the whole text instead of splitting it: for gateway "gw" and stream 7 only "gw_7"
    // is accepted, while SplitSender would also read "gw_7x" or "gw_007" as stream 7. A null id
    // reads as empty and never matches, because the expected text contains a "_".
    accept = it != conn_infos_.end() && from == it->second.gwid + "_" + std::to_string(it->second.stream_id);
  }
  if (!accept) {
    KELO_LOG(kLogWarning, "onInvite, refused, userId=" << from << ", conn_fd=" << slot);
  }
  return accept;
}

void KeloManager::onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                            void*) {
  const std::string u(Text(userId));
  const std::string c(Text(channelId));
  KELO_LOG(kLogInfo, "onRemoteMediaChannelAdded, userId=" << u << ", channelId=" << c << ", type=" << type);
  if (type == kMediaChannelAudio) {
    KELO_LOG(kLogInfo, "onRemoteMediaChannelAdded, skip audio, userId=" << u << ", channelId=" << c
                                                                        << ", type=" << type);
    return;
  }
  // Also covers a null userId, which became an empty text above, so FindSlot below gets a real
  // pointer.
  if (u.size() < 2) return;
  const SlotOf slot = FindSlot(userId);
  if (!SlotOrWarn("onRemoteMediaChannelAdded", slot) || static_cast<size_t>(slot.conn_fd) >= down_pcs_.size())
    return;
  const size_t s = static_cast<size_t>(slot.conn_fd);
  const std::string where = "gwid=" + slot.gwid + ", stream_id=" + std::to_string(slot.stream_id) +
                            ", conn_fd=" + std::to_string(slot.conn_fd);
  quvix::IMediaEngine* engine = down_pcs_[s];
  KELO_LOG_TAG(kLogInfo, LogTag::kConnect, "onRemoteMediaChannelAdded StartRemotePreview, " << where);
  if (engine) engine->StartRemotePreview(userId, c.c_str(), LoadFigure(windows_[s]));
  // Applies when no render parameters are stored for the slot; a stored entry replaces it
  // entirely.
  RenderParam param{0, 2, 2, 0, 0};
  {
    // The parameters are read and the channel id is noted under one lock. Parameters stored
    // earlier are thus applied here, and code that takes the lock later finds the channel id to
    // apply its own.
    std::lock_guard<std::mutex> lock(render_config_mutex_);
    auto stored = render_params_.find(slot.conn_fd);
    if (stored != render_params_.end()) {
      param = stored->second;
      KELO_LOG_TAG(
          kLogInfo, LogTag::kConnect,
          "p2p mode SetRemoteRenderParam, rotation:" << param.rotation << " fillMode:" << param.fillMode
                                                     << " mirrorType:" << param.mirrorType << ", " << where);
    } else {
      KELO_LOG_TAG(kLogInfo, LogTag::kConnect, "p2p mode SetRemoteRenderParam, use default, " << where);
    }
    video_channel_ids_[slot.conn_fd] = c;
  }
  // Called after the lock is released, on the copy of the parameters, and after the preview was
  // started for the same channel.
  if (engine) engine->SetRemoteRenderParam(userId, c.c_str(), param);
}

void KeloManager::onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* /*userData*/) {
  if (!userId) return;
  const std::string id(userId);
  if (id.size() < 2) return;
  // A copy, so that the function tested for null is the one called, with the user data that
  // belongs to it.
  const CallbackPair<DataChannelSendThresholdCallbackFn> cb = dc_send_threshold_cb;
  if (!cb.fn) return;
  const size_t cut = id.rfind('_');
  // "gw_a_3" gives "gw_a"; an id without "_" is passed on whole.
  const std::string gwid = cut == std::string::npos ? id : id.substr(0, cut);
  cb.fn(cb.user_data, gwid.c_str(), threshold);
}

void KeloManager::onJoined(const char* userId, bool success, void*) {
  const std::string u(Text(userId));
  KELO_LOG(kLogInfo, "onJoined userId=" << u << ", bSuccess=" << success);
  // Reported for every join, including failed ones and those of the own users, before any of the
  // checks below.
  ReportEvent(16, success ? 0 : -1, "userId:" + u + "," + "bSuccess:" + (success ? "1" : "0"));
  if (u.size() < 2 || !success) {
    KELO_LOG(kLogError, "onJoined userId empty, bSuccess=" << success);
    return;
  }
  const SlotOf slot = FindSlot(userId);
  // The own users join rooms too, but there is no peer to connect to for them.
  if (IsOwnId(u, slot.gwid)) {
    KELO_LOG(kLogInfo, "onJoined skip local user, userId=" << u << ", bSuccess=" << success);
    return;
  }
  const std::string where = "gwid=" + slot.gwid + ", stream_id=" + std::to_string(slot.stream_id) +
                            ", conn_fd=" + std::to_string(slot.conn_fd);
  // FindSlot gives -1 for a stream that is not bound, for instance when it was disconnected before
  // the join was reported. The list's size and the engine pointer are checked as well, since the
  // engines may be destroyed already.
  if (!ValidSlot(slot.conn_fd) || static_cast<size_t>(slot.conn_fd) >= down_pcs_.size() ||
      !down_pcs_[static_cast<size_t>(slot.conn_fd)]) {
    KELO_LOG(kLogWarning, "OnJoined, conn_fd invalid, " << where);
    return;
  }
  // Zero means that the attempt was started. The slot's state is not touched here; it follows from
  // the notices to onPeerConnectionState.
  if (down_pcs_[static_cast<size_t>(slot.conn_fd)]->Connect2Peer(userId) != 0) {
    KELO_LOG(kLogError, "OnJoined, connect stream failed, " << where);
  } else {
    KELO_LOG_TAG(kLogInfo, LogTag::kConnect, "OnJoined, connect stream succ, " << where);
  }
}

// Only reports. The slot's state and binding stay as they are until a peer connection notice or a
// disconnect changes them.
void KeloManager::onUserLeaved(const char* userId, void*) {
  const std::string u(Text(userId));
  KELO_LOG_TAG(kLogInfo, LogTag::kStatus, "onUserLeaved, remote user leaved, userId=" << u);
  ReportEvent(17, 0, "userId:" + u);
}

void KeloManager::onRTCStatistics(RTCStatistics* statistics) {
  if (!statistics || !statistics->stats) return;
  // A receiving engine's report holds the gateway's audio entry beside its video entry: each goes
  // to its own report.
  for (uint32_t k = 0; k < statistics->count; ++k) OnTrackStatistics(statistics->stats[k]);
}

void KeloManager::OnTrackStatistics(const RTCTrackStats& entry) {
  const std::string track(Text(entry.trackId));
  const std::string user(Text(entry.userId));
  // The track id decides the kind: an id containing "audio", like the "track_audio0" made at
  // set-up, is audio, and everything else is handled as video.
  if (track.find("audio") != std::string::npos) {
    KELO_LOG_TAG(kLogInfo, LogTag::kStatus,
                 "Running info[AUDIO] : "
                     << " fps: " << entry.fps << " bps: " << entry.bitrate / 1000 << " rtt: " << entry.rtt
                     << " lost: " << entry.lostRate << " jit: " << entry.jitter);
    // The gateway id is the user id up to its last "_", so "gw_a_3" reports for "gw_a"; without a
    // "_" the whole id is used. No slot is looked up, as audio is reported per gateway.
    if (!entry.isSend)
      OnAudioReport(user.substr(0, user.rfind('_')), MediaReport(entry));  // not the operator's own
    return;
  }
  const size_t cut = user.rfind('_');
  // Serves only the log line; the slot for the report is looked up by FindSlot below.
  const int n = cut == std::string::npos ? 0 : std::atoi(user.c_str() + cut + 1);
  KELO_LOG_TAG(kLogInfo, LogTag::kStatus,
               "Running info[VIDEO] : "
                   << " conn_fd: " << n << " fps: " << entry.fps << " bps: " << entry.bitrate / 1000
                   << " rtt: " << entry.rtt << " lost: " << entry.lostRate << " jit: " << entry.jitter);
  if (user.size() < 2) return;
  const SlotOf slot = FindSlot(user.c_str());
  if (!SlotOrWarn("onRTCStatistics", slot)) return;
  // Statistics that arrive while the slot is down or still connecting are logged above but not
  // kept.
  if (LoadFigure(window_states_[static_cast<size_t>(slot.conn_fd)]) == 2) {
    OnMediaReport(slot.gwid, slot.conn_fd, slot.stream_id, MediaReport(entry));
  }
}

void KeloManager::onInitMic(const char*, int code, DeviceInfo* info, void*) {
  if (!info) return;
  const std::string text =
      std::string("name:") + Text(info->deviceName) + "," + "width:" + std::to_string(info->width) + "," +
      "height:" + std::to_string(info->height) + "," + "channel:" + std::to_string(info->channels) + "," +
      "samples_rate:" + std::to_string(info->sampleRate);
  // The plain event carries the engine's code either way; the named one that follows tells success
  // from failure by its id, with level 4 for a failure.
  ReportEvent(2, code, text);
  if (code == 0) {
    ReportEvent(kEventAudioCaptureSuccess, 0, text, 1, true);
  } else {
    ReportEvent(kEventAudioCaptureFailed, code, text, 4, true);
  }
}

void KeloManager::onSchedueInfo(const char*, SchedueInfo* info, void*) {
  if (!info) return;
  ReportEvent(8, 0,
              std::string("signal_url:") + Text(info->signalUrl) + "," +
                  "turn_server:" + Text(info->turnServer) + "," + "media_server:" + Text(info->mediaServer));
}

void KeloManager::onP2PSessionEvent(const char*, int code, P2PSessionEvent event, void*) {
  const int32_t e = static_cast<int32_t>(event);
  if (e >= 0 && e <= 4) {
    // Events 0 to 4 map to the ids 25 to 29, so event 3 becomes 28. The engine's code goes into
    // the text, while the event's own code stays 0.
    ReportEvent(25 + e, 0, "send:" + std::to_string(code));
  } else {
    ReportEvent(0, -1, "unknow P2PSessionEvent " + std::to_string(e));
  }
}

void KeloManager::onIceCandidate(const char*, const char* candidate, bool flag, void*) {
  // The candidate is masked before it enters the event text, so a long last field does not reach
  // the service.
  ReportEvent(18, 0,
              "candidate:" + MaskCandidate(Text(candidate)) + "," + "useCandidate:" + (flag ? "1" : "0"));
}

void KeloManager::onUserKicked(const char*, void*) { ReportEvent(13, 0, std::string()); }
