// Peer-to-peer manager: binding connection slots to gateway streams, joining their rooms and
// connecting their peers, taking them down again, and the status that follows the slots.
#include "base/service_defaults.h"
#include "common/clock_helpers.h"
#include "common/text_helpers.h"
#include "IMediaEngine.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/shared/event_codes.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

// Gives the slot that carries a gateway's stream, or -1 when either is unknown. It locks
// gateway_mutex_ itself, so code already holding that mutex has to read stream_to_conn_fd
// directly, as OnSessionUpdate does. The answer is a copy and does not keep the binding in place.
int32_t KeloManager::FindConnFd(const std::string& gwid, int32_t stream_id) {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  auto gateway = gateway_connections_.find(gwid);
  if (gateway == gateway_connections_.end()) return -1;
  auto slot = gateway->second->stream_to_conn_fd.find(stream_id);
  return slot == gateway->second->stream_to_conn_fd.end() ? -1 : slot->second;
}

// Works in stages: frees the requested slots, takes on the gateway's record, joins the sending
// engine to the gateway's room, then binds and connects pair by pair. streams_id[i] belongs to
// window_fds[i]. The locks are held for short map accesses and released before the engines or
// RealDisconnectPeer are called, because the latter locks the same mutexes.
int32_t KeloManager::ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                                 const int32_t* streams_id, const int32_t* window_fds, int32_t) {
  const std::string streams = FormatIntArray(streams_id, num);
  const std::string fds = FormatIntArray(window_fds, num);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                   "ConnectPeer, gwid=" << gwid << ", stream_ids=" << streams << ", conn_fds=" << fds
                                        << ", len=" << num << ", record_config=" << record_config);
  // The pair loop below indexes down_pcs_ and the per-slot lists directly with these slots, so it
  // relies on this check having been made first.
  if (CheckConnFds(max_streams_, window_fds, num) < 0 ||
      down_pcs_.size() < static_cast<size_t>(max_streams_)) {
    KELO_LOG_OWN(kLogError, "ConnectPeer, conn_fds invalid, gwid=" << gwid << ", stream_ids=" << streams
                                                                   << ", conn_fds=" << fds);
    return KELO_ERR_NOT_INIT;
  }
  if (num >= 1 && streams_id && window_fds) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect, "ConnectPeer, close exists conn_fd, conn_fds=" << fds);
    // Holding the shared_ptr keeps the record usable through the loop below, even if
    // RealDisconnectPeer removes the gateway's last stream and with it the map entry.
    std::shared_ptr<GatewayConnection> known;
    {
      std::lock_guard<std::mutex> lock(gateway_mutex_);
      auto it = gateway_connections_.find(gwid);
      if (it != gateway_connections_.end()) known = it->second;
    }
    if (known) {
      for (int32_t i = 0; i < num; ++i) {
        bool same = false;
        int32_t old_slot = -1;
        {
          std::lock_guard<std::mutex> lock(gateway_mutex_);
          auto bound = known->conn_fd_to_stream.find(window_fds[i]);
          // A slot that already carries the requested stream is left running. If slot 2 carries
          // stream 5 and the request is stream 5 on slot 3, slot 3 is cleared first and then slot
          // 2 is given up as old_slot.
          same = bound != known->conn_fd_to_stream.end() && bound->second == streams_id[i];
          auto carried = known->stream_to_conn_fd.find(streams_id[i]);
          if (carried != known->stream_to_conn_fd.end() && carried->second != window_fds[i])
            old_slot = carried->second;
        }
        if (!same) RealDisconnectPeer(&window_fds[i], 1);
        // A stream moved to another slot leaves its old one: the peer holds one session only,
        // and the record keeps one slot per stream.
        if (old_slot >= 0) RealDisconnectPeer(&old_slot, 1);
      }
    } else {
      // The gateway has no record yet, but the slots may still serve another gateway, so they are
      // all cleared in one call.
      RealDisconnectPeer(window_fds, num);
    }
  }
  // Without pairs the gateway is still taken on: its record, the sending engine in its room and
  // the permission request.
  const int32_t pairs = num > 0 && streams_id && window_fds ? num : 0;

  std::vector<RecordEntry> records = parseRecordConfig(record_config);
  // The records are taken only when there is exactly one per stream: three records for two streams
  // are dropped as a whole, not matched in part. The comparison is made in int64_t so that a
  // negative num is not turned into a large unsigned value.
  if (static_cast<int64_t>(records.size()) == num) {
    KELO_LOG_OWN(kLogInfo, "ConnectPeer, parse record config succ, gwid=" << gwid);
  } else {
    KELO_LOG_OWN(kLogWarning, "ConnectPeer, parse record config faild, gwid="
                                  << gwid << ", record config size=" << records.size()
                                  << ", not equal streams=" << num);
    // One default entry per pair, so that records[i] exists for each turn of the pair loop.
    records.assign(static_cast<size_t>(pairs), RecordEntry{});
  }

  std::shared_ptr<GatewayConnection> gateway;
  {
    // Looked up afresh, because the disconnects above may have erased the record found earlier.
    // Binding into an erased record would hide the streams from FindConnFd.
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    auto it = gateway_connections_.find(gwid);
    if (it != gateway_connections_.end()) {
      KELO_LOG_OWN(kLogWarning, "ConnectPeer, gwid :"
                                    << gwid << " in the connection status, please check disconnection first");
      gateway = it->second;
    } else {
      gateway = std::make_shared<GatewayConnection>();
      gateway_connections_[gwid] = gateway;
    }
  }
  // Peer messages of this gateway are taken from now on.
  RegisterGateway(gwid);

  // The sending engine's room is named by the gateway id alone, while each stream's room adds the
  // stream number. The member holds the gateway of the latest ConnectPeer call.
  room_id_ = gwid;
  if (signal_.empty()) signal_ = GetRtcSignal();
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect, "ConnectPeer, start connect audio, gwid=" << room_id_);
  std::string url = rtc_server_url_;
  // The backup is added only when the URL contains the default host, giving "main;backup"; another
  // server's URL is passed on unchanged. The work is done on a local copy, so repeated connects do
  // not lengthen rtc_server_url_.
  if (url.find(DefaultSchedulingServerHost()) != std::string::npos) {
    url += ";" + BackupSchedulingServerUrl();
    KELO_LOG_OWN(kLogInfo,
                 "join roomId=" << room_id_ << ", up pc userId_=" << userId_ << " use bak url:" << url);
  }
  const int32_t app_id = config_.app_id;
  if (up_pc_) {
    JoinEngineRoom(up_pc_, app_id, room_id_.c_str(), userId_.c_str(), signal_.c_str(), 0, 0, url.c_str());
  }
  if (auto_permission_cfg_ != 0) UpdatePermission(gwid, 1);

  for (int32_t i = 0; i < pairs; ++i) {
    const int32_t slot = window_fds[i];
    const int32_t stream = streams_id[i];
    const size_t s = static_cast<size_t>(slot);
    record_files_[s] = {records[static_cast<size_t>(i)].file, records[static_cast<size_t>(i)].duration};
    bool plays_audio = false;
    {
      std::lock_guard<std::mutex> lock(gateway_mutex_);
      // The two maps mirror each other and have to change under one lock: senders look up by
      // stream, GetGatewayStreams reads by slot, and RealDisconnectPeer erases from both.
      gateway->stream_to_conn_fd[stream] = slot;
      gateway->conn_fd_to_stream[slot] = stream;
      // One slot per gateway plays sound. The current one keeps the role while it is still bound,
      // otherwise this slot takes it. For a new gateway with streams on slots 4 and 5, slot 4
      // becomes the audio slot and slot 5 is started with its playout off.
      if (gateway->conn_fd_to_stream.count(gateway->audio_conn_fd) == 0) gateway->audio_conn_fd = slot;
      plays_audio = gateway->audio_conn_fd == slot;
    }
    {
      std::lock_guard<std::mutex> lock(conn_info_mutex_);
      // RealDisconnectPeer reads this entry to learn which gateway and stream to unbind. An entry
      // already present belongs to a slot that was left running with the same stream.
      if (conn_infos_.find(slot) == conn_infos_.end()) conn_infos_[slot] = ConnInfo{gwid, stream};
    }
    // The starting point of the connect time that OnSessionUpdate reports.
    StoreFigure(connect_start_ms_[s], GetSteadyTimeMs());
    // Gateway "gw1" with stream 2 gives "gw1_2". The same text serves below as the user id of the
    // peer to connect to.
    room_ids_[s] = gwid + "_" + std::to_string(stream);
    // The slot's frames come from the stream's peer, named by its room id: their route, fixed here.
    StoreRoute(slot_routes_[s], std::make_shared<const FrameRoute>(gwid, stream, slot, room_ids_[s]));
    if (signals_[s].empty()) signals_[s] = GetRtcSignal();
    KELO_LOG_TAG_OWN(
        kLogKey, LogTag::kConnect,
        "connect stream start, gwid=" << gwid << ", stream_id=" << stream << ", conn_fd" << slot);
    quvix::IMediaEngine* engine = down_pcs_[s];
    // Set before the room is joined, so the choice of audio slot is in place before the stream's
    // sound can arrive.
    engine->SetRemoteAudioPlayout(plays_audio);
    const int joined = JoinEngineRoom(engine, app_id, room_ids_[s].c_str(), user_ids_[s].c_str(),
                                      signals_[s].c_str(), 0, 0, url.c_str());
    // The peer is connected only after a nonzero result. With 0 this step is passed over and the
    // pair goes on to its storagers.
    if (joined != 0) {
      const std::string peer = room_ids_[s];
      KELO_LOG_OWN(kLogInfo, "connect to peer, peer_userId=" << peer << ", userId=" << user_ids_[s]
                                                             << ", roomId=" << room_ids_[s]);
      // A refusal ends the whole call: pairs handled earlier stay connected, and later ones are
      // not started.
      if (engine->Connect2Peer(peer.c_str()) != 0) {
        KELO_LOG_OWN(kLogError, "connect stream_id failed, gwid=" << gwid << ", stream_id=" << stream
                                                                  << ", conn_fd=" << slot);
        ReportEvent(kEventRtcPullStreamFailed, 0,
                    "connect the stream_id failed, gwid= " + gwid + "stream_id: " + std::to_string(stream), 4,
                    true);
        return KELO_ERR_PEER_CONNECT;
      }
      KELO_LOG_TAG_OWN(
          kLogKey, LogTag::kConnect,
          "connect the stream_id succ, gwid=" << gwid << ", stream_id=" << stream << ", conn_fd=" << slot);
      ReportEvent(kEventRtcPullStreamSuccess, 0,
                  "connect the stream_id succ, gwid= " + gwid + "stream_id: " + std::to_string(stream), 1,
                  true);
    }
    SetupSlotStoragers(slot, gwid, stream, records[static_cast<size_t>(i)]);
  }
  return 1;
}

// Prepares the slot's recording and its push, each only if its path is configured and the slot has
// a storager. storager_mutex_ is held throughout, so CloseSlotStoragers cannot run between a Close
// and the Setup that follows it.
void KeloManager::SetupSlotStoragers(int32_t conn_fd, const std::string& gwid, int32_t stream_id,
                                     const RecordEntry& record) {
  const size_t s = static_cast<size_t>(conn_fd);
  const std::string safe_gwid = SafeNamePart(gwid);
  std::lock_guard<std::mutex> lock(storager_mutex_);
  if (!file_path_cfg_.empty() && s < record_storagers_.size() && record_storagers_[s]) {
    // Ends what an earlier session left open before the storager is given a new target.
    record_storagers_[s]->Close();
    // A name from the record config wins over the built one. Only %ST is filled in here, and the 3
    // below is its length: for stream 2, "cam_%ST_%DT%T" becomes "cam_2_%DT%T", and the remaining
    // marks are handed to the storager as they are.
    std::string name = record.file.empty() ? safe_gwid + "_%ST_%DT%T" : record.file;
    const size_t st = name.find("%ST");
    if (st != std::string::npos) name.replace(st, 3, std::to_string(stream_id));
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                     "the file name is: " << name << " time :" << record.duration << ", gwid=" << gwid
                                          << "stream_id" << stream_id << "conn_fd=" << conn_fd);
    // The path and the name are joined without a separator, so a configured folder must end in its
    // own. The push path below is joined the same way.
    record_storagers_[s]->Setup(file_path_cfg_ + name, "ts", 2, record.duration);
  }
  if (!push_path_cfg_.empty() && s < push_storagers_.size() && push_storagers_[s]) {
    push_storagers_[s]->Close();
    const std::vector<std::string> pieces = SplitString(push_path_cfg_, ":");
    // The format is the part of the push path before its first colon, for example "rtmp". A path
    // with nothing in front of the colon is treated as "rtsp".
    const std::string format =
        pieces.empty() || pieces.front().empty() ? std::string("rtsp") : pieces.front();
    // FLV carries no Opus: an RTMP push is video only.
    push_storagers_[s]->Setup(push_path_cfg_ + safe_gwid + "_" + std::to_string(stream_id), format,
                              format == "rtmp" ? 0 : 2, 0);
  }
}

// Closes under the same conditions that SetupSlotStoragers uses. The storager objects stay in
// their lists, ready for the slot's next Setup.
void KeloManager::CloseSlotStoragers(int32_t conn_fd) {
  const size_t s = static_cast<size_t>(conn_fd);
  std::lock_guard<std::mutex> lock(storager_mutex_);
  if (!file_path_cfg_.empty() && s < record_storagers_.size() && record_storagers_[s])
    record_storagers_[s]->Close();
  if (!push_path_cfg_.empty() && s < push_storagers_.size() && push_storagers_[s])
    push_storagers_[s]->Close();
}

// The application's way into RealDisconnectPeer, which itself returns nothing. A return of 1 says
// that the slots were accepted, not that each engine disconnected without error.
int32_t KeloManager::DisconnectPeer(const int32_t* window_fds, int32_t num) {
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "KeloManager::DisconnectPeer fd_num=" << num);
  if (CheckConnFds(max_streams_, window_fds, num) < 0) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "KeloManager::DisconnectPeer window_fd invalid");
    return KELO_ERR_NOT_INIT;
  }
  RealDisconnectPeer(window_fds, num);
  return 1;
}

// Puts a slot's figures back to their values for an unconnected slot. The size test also stops a
// negative conn_fd, which becomes a huge size_t. Just two lists are measured, so the other
// per-slot lists have to be at least as long as the shorter of these.
void KeloManager::ResetSlot(int32_t conn_fd) {
  const size_t s = static_cast<size_t>(conn_fd);
  if (s >= window_states_.size() || s >= latency_offset_.size()) return;
  StoreFigure(signal_states_[s], 3);
  StoreFigure(window_states_[s], 0);
  StoreFigure(peer_states_[s], 3);
  // A new per-slot int64_t figure that starts at 0 belongs in this list, otherwise the slot's next
  // session begins with the value of the last one.
  for (std::vector<int64_t>* list :
       {&latency_offset_, &offset_manner1_, &offset_manner2_, &peer_time_offset_, &capture_offset_,
        &latency_calc_time_, &latency_detect_time_, &videotime_report_time_, &gateway_index_,
        &last_gateway_index_, &index_offset_}) {
    StoreFigure((*list)[s], 0);
  }
  // This figure and the next have starting values other than 0, so they are set apart from the
  // loop.
  StoreFigure(latency_detect_interval_[s], 500);
  StoreFigure(echo_time_offset_[s], 1234567890);
  ResetWindowState(conn_fd);
}

// Takes slots down and unbinds them. A null list or a count of 0 means all slots: with
// max_streams_ at 4, slots 0 to 3. It locks conn_info_mutex_, gateway_mutex_, window_report_mutex_
// and storager_mutex_ in separate steps, so the caller must hold none of them. A slot that fails
// ValidSlot is skipped and the rest are still handled.
void KeloManager::RealDisconnectPeer(const int32_t* conn_fds, int32_t count) {
  const bool listed = conn_fds != nullptr && count != 0;
  KELO_LOG_TAG_OWN(
      kLogKey, LogTag::kDisconnect,
      "RealDisconnectPeer, conn_fds=" << FormatIntArray(conn_fds, listed ? count : 0) << ", num=" << count);
  const int32_t total = listed ? count : max_streams_;
  bool state_changed = false;
  for (int32_t i = 0; i < total; ++i) {
    const int32_t s = listed ? conn_fds[i] : i;
    if (!ValidSlot(s)) continue;
    const std::string index = listed ? ", index=" + std::to_string(i) : std::string();
    quvix::IMediaEngine* engine =
        static_cast<size_t>(s) < down_pcs_.size() ? down_pcs_[static_cast<size_t>(s)] : nullptr;
    if (engine) {
      // State 3 covers the time in which the engine is being taken down; UpdateStatus counts it as
      // idle, like 0.
      if (listed) StoreFigure(window_states_[static_cast<size_t>(s)], 3);
      int rc = engine->DisconnectPeer();
      // Leave follows only a successful DisconnectPeer. The slot is unbound below only if both
      // return 0, while ResetSlot and CloseSlotStoragers run either way.
      if (rc == 0) rc = engine->Leave();
      if (rc != 0) {
        KELO_LOG_OWN(kLogWarning, "RealDisconnectPeer, disconnect failed, conn_fd=" << s << index);
      } else {
        // The entry is taken out under the lock and used from the copy. A second disconnect of the
        // same slot finds no entry, so it neither unbinds nor reports the stream again.
        ConnInfo info;
        {
          std::lock_guard<std::mutex> lock(conn_info_mutex_);
          auto it = conn_infos_.find(s);
          if (it != conn_infos_.end()) {
            info = it->second;
            conn_infos_.erase(it);
          }
        }
        if (!info.gwid.empty() && info.stream_id >= 0) {
          int32_t audio_heir = -1;
          {
            std::lock_guard<std::mutex> lock(gateway_mutex_);
            auto gateway = gateway_connections_.find(info.gwid);
            if (gateway != gateway_connections_.end()) {
              GatewayConnection& g = *gateway->second;
              // Erased before an audio heir is picked, or the leaving stream could inherit from
              // itself. With stream 1 on slot 4 and stream 3 on slot 6, losing audio slot 4 makes
              // slot 6 the heir, as the lowest stream left.
              g.stream_to_conn_fd.erase(info.stream_id);
              g.conn_fd_to_stream.erase(s);
              if (g.audio_conn_fd == s) {
                g.audio_conn_fd = g.stream_to_conn_fd.empty() ? -1 : g.stream_to_conn_fd.begin()->second;
                audio_heir = g.audio_conn_fd;
              }
              // The last stream takes the gateway's record with it, and the reference g may be
              // dead afterwards. The heir was copied out above for that reason, and so that its
              // engine is called outside the lock.
              if (g.stream_to_conn_fd.empty()) gateway_connections_.erase(gateway);
            }
          }
          // The gateway's audio goes on from one of its streams still connected.
          if (ValidSlot(audio_heir) && static_cast<size_t>(audio_heir) < down_pcs_.size() &&
              down_pcs_[static_cast<size_t>(audio_heir)]) {
            down_pcs_[static_cast<size_t>(audio_heir)]->SetRemoteAudioPlayout(true);
          }
          StoreRoute(slot_routes_[static_cast<size_t>(s)], nullptr);
          // Down and taken as heard in one step with the engines' notices (onPeerConnectionState):
          // one that found the slot bound before it was unbound above can no longer report it up.
          {
            std::lock_guard<std::mutex> lock(window_report_mutex_);
            // Noted before the state is overwritten, because the check after this block would then
            // see 0 and miss the change.
            if (LoadFigure(window_states_[static_cast<size_t>(s)]) != 0) state_changed = true;
            StoreFigure(window_states_[static_cast<size_t>(s)], 0);
            if (TakeReportedState(s, 0)) state_reports_.Queue(StateReport{info.gwid, info.stream_id, s, 0});
          }
          // The report is queued under window_report_mutex_ but delivered after its release.
          DeliverStateReports(s);
          KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect,
                           "RealDisconnectPeer, gwid=" << info.gwid << ", stream_id=" << info.stream_id
                                                       << ", conn_fd=" << s);
          OnCloseMediaReport(info.gwid, s);
          // The peer's own state notices no longer find this slot: the session ends here.
          const std::string session = SessionId(s);
          if (!session.empty()) {
            if (auto client = LockSignalClient()) {
              client->UpdateDisconnect(session, info.gwid, LoadFigure(first_widths_[static_cast<size_t>(s)]),
                                       LoadFigure(first_heights_[static_cast<size_t>(s)]), sdk_mode_name());
            }
            SetSessionId(s, std::string());
          }
        }
        ReportEvent(kEventRtcPullStreamStop, 0, "stop pull stream: " + std::to_string(info.stream_id), 1,
                    true);
      }
    }
    // Catches slots that did not go through the unbinding above, such as one without an engine or
    // one whose disconnect failed. It has to come before ResetSlot, which sets the state to 0.
    if (static_cast<size_t>(s) < window_states_.size() &&
        LoadFigure(window_states_[static_cast<size_t>(s)]) != 0) {
      state_changed = true;
    }
    ResetSlot(s);
    KELO_LOG_OWN(kLogInfo, "RealDisconnectPeer, Close file, conn_fd=" << s << index);
    CloseSlotStoragers(s);
  }
  // The engines' later notices no longer find the freed slots: the status follows here.
  if (state_changed) UpdateStatus();
}

// Assigns a display window to each listed slot; windows[i] belongs to window_fds[i]. More entries
// than windows_ holds refuse the whole call, whereas a single bad slot is just skipped. A negative
// num is measured as 0 and then leaves the loop without a turn.
void KeloManager::SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) {
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "SetWindows, conn_fds=" << FormatIntArray(window_fds, num) << ", num=" << num);
  if (windows_.size() < static_cast<size_t>(num > 0 ? num : 0)) {
    KELO_LOG_OWN(kLogError,
                 "SetWindows, display size < set size, dsize=" << windows_.size() << ", size=" << num);
    return;
  }
  if (!window_fds || !windows) return;
  for (int32_t i = 0; i < num; ++i) {
    const int32_t slot = window_fds[i];
    if (!ValidSlot(slot) || static_cast<size_t>(slot) >= windows_.size()) {
      KELO_LOG_OWN(kLogError, "SetWindows, conn_fd invalid, conn_fd=" << slot << ", index=" << i);
      continue;
    }
    const size_t s = static_cast<size_t>(slot);
    // Stored whatever the slot's state. Only a connected slot also has its preview started in the
    // new window at once.
    StoreFigure(windows_[s], windows[i]);
    quvix::IMediaEngine* engine = s < down_pcs_.size() ? down_pcs_[s] : nullptr;
    if (LoadFigure(window_states_[s]) == 2 && engine) {
      KELO_LOG_OWN(kLogInfo, "SetWindows, conn_fd=" << slot << "channelId=" << user_ids_[s]
                                                    << ", windId=" << windows[i]);
      engine->StartLocalPreview(user_ids_[s].c_str(), windows[i]);
    }
  }
}

// Ties a session id to the slot that carries the stream. An id for a stream that is no longer
// bound is dropped. gateway_mutex_ stays held to the end, so RealDisconnectPeer cannot unbind the
// slot between the lookup and the storing of the id.
void KeloManager::OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) {
  KELO_LOG(kLogInfo,
           "OnSessionUpdate, sessionId=" << session_id << ", gwid=" << gwid << ", steam_id=" << stream_id);
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  auto gateway = gateway_connections_.find(gwid);
  if (gateway == gateway_connections_.end()) return;
  auto bound = gateway->second->stream_to_conn_fd.find(stream_id);
  const int32_t slot = bound == gateway->second->stream_to_conn_fd.end() ? -1 : bound->second;
  if (slot < 0 || slot >= max_streams_ || static_cast<size_t>(slot) >= window_states_.size()) return;
  const size_t s = static_cast<size_t>(slot);
  // Stored before the state is tested, so a session whose slot is not connected yet can still be
  // ended by RealDisconnectPeer.
  SetSessionId(slot, session_id);
  if (LoadFigure(window_states_[s]) != 2) return;
  if (auto client = LockSignalClient()) {
    // The third argument is the time from the start of the connect to the first frame: a start at
    // 1000 ms and a frame at 1350 ms give 350.
    client->UpdateConnected(session_id, gwid,
                            LoadFigure(first_frame_ms_[s]) - LoadFigure(connect_start_ms_[s]),
                            LoadFigure(first_widths_[s]), LoadFigure(first_heights_[s]), sdk_mode_name());
  }
}

// Sums up the slots in one word for ReportStatus. One connected slot outweighs the others: states
// 0, 1 and 2 together give "connected", 0 and 1 give "connecting", and 0 and 3 give "ready", as
// does an empty list. A state outside 0 to 3 is not counted.
void KeloManager::UpdateStatus() {
  int32_t idle = 0, connecting = 0, connected = 0;
  for (const int32_t& figure : window_states_) {
    switch (LoadFigure(figure)) {
      case 0:
      case 3:
        ++idle;
        break;
      case 1:
        ++connecting;
        break;
      case 2:
        ++connected;
        break;
      default:
        break;
    }
  }
  const char* status = connected > 0 ? "connected" : connecting > 0 ? "connecting" : "ready";
  KELO_LOG_TAG(kLogKey, LogTag::kStatus,
               "mqtt_stats changed, status=" << status << ", disconnect_count=" << idle
                                             << ", connecting_count=" << connecting
                                             << ", connected_count=" << connected);
  ReportStatus(status);
}

// Each pair is slot first, then stream, the reverse of stream_to_conn_fd. The result is a copy
// made under the lock, so it stays usable while slots come and go, but it may be out of date. An
// unknown gateway gives an empty list.
std::vector<std::pair<int32_t, int32_t>> KeloManager::GetGatewayStreams(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  auto gateway = gateway_connections_.find(gwid);
  if (gateway == gateway_connections_.end()) return {};
  return {gateway->second->conn_fd_to_stream.begin(), gateway->second->conn_fd_to_stream.end()};
}

std::string KeloManager::GetGatewayMode(const std::string&) { return "server"; }
