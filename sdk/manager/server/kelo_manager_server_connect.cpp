// Server-mode manager: connecting a gateway's streams to windows, the stream announcement, the
// subscription of what a gateway already publishes, and the gateway's version.
#include "common/text_helpers.h"
#include "common/version_forms.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/event_codes.h"
#include "manager/shared/window_figures.h"
#include "signal/kmqtt_wrapper.h"
#include "outside_text.h"

// The name keeps its placeholders: ConnectPeer puts the stream id in place of the first %ST, so
// for stream 2 the tail becomes "_video2_%DT%T", and %DT and %T are passed on to the recorder as
// they are.
std::string KeloManagerServer::DefaultRecordName(const std::string& gwid) {
  // The gateway id is outside input: it stays in the record folder and is no placeholder.
  return SafeNamePart(gwid) + "_video%ST_%DT%T";
}

// Arguments are checked before anything changes, so a refused call leaves gateways and windows
// untouched. After that the order matters: windows showing something else are freed, the
// subscription is handed to the control thread, each window is marked as connecting, and
// CheckDisconnect runs last, when the new states are in place. streams_id[i] is shown in
// window_fds[i], so both arrays must hold num entries.
int32_t KeloManagerServer::ConnectPeer(const std::string& gwid, const std::string& record_config, int32_t num,
                                       const int32_t* streams_id, const int32_t* window_fds,
                                       int32_t engine_variant) {
  const std::string message =
      "user operation connect: " + gwid + " : " + record_config + " streams: " + std::to_string(num) + " [ ";
  if (gwid.empty()) {
    KELO_LOG_OWN(kLogError, "ConnectPeer error, gwid null");
    return KELO_ERR_INVALID_ARGS;
  }
  if (num < 1 || num > max_streams_ || !streams_id || !window_fds) {
    KELO_LOG_OWN(kLogError, "ConnectPeer error, streams < 1 or > max_streams_");
    return KELO_ERR_INVALID_ARGS;
  }
  if (CheckConnFds(max_streams_, window_fds, num) < 0) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                     "ConnectPeer error, conn_fds invalid, gwid=" << gwid << ", streams=" << num);
    return KELO_ERR_INVALID_ARGS;
  }
  // Copied because the tasks posted below can run after the caller's arrays are gone.
  const std::vector<int32_t> streams(streams_id, streams_id + num);
  const std::vector<int32_t> windows(window_fds, window_fds + num);
  KELO_LOG_OWN(kLogInfo, "ConnectPeer, gwid=" << gwid << ", streams=" << num
                                              << ", stream_ids=" << FormatIntVector(streams)
                                              << ", conn_fds=" << FormatIntVector(windows));
  // Its replies (permission, version, sessions) are taken from now on.
  RegisterGateway(gwid);

  EventInfo event = UserOperationEvent("ConnectPeer", gwid);
  event.Msg = message;
  event.SetAttr("operation", "ConnectPeer");
  event.SetAttr("record_config", record_config);
  for (int32_t i = 0; i < num; ++i) {
    event.SetAttr("stream_" + std::to_string(i), streams[i]);
    event.SetAttr("window_" + std::to_string(i), windows[i]);
  }
  ReportUserOperation(std::move(event));

  std::vector<RecordEntry> records = parseRecordConfig(record_config);
  if (records.size() != static_cast<size_t>(num)) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                     "ConnectPeer, parse record config faild, record config size="
                         << records.size() << ", not equal streams=" << num);
    // Makes records[i] valid for each stream in the loop below. With three streams and one parsed
    // record, entries 1 and 2 are empty and get the default file name; surplus records are dropped
    // from the end.
    records.resize(static_cast<size_t>(num));
  }

  // Windows that show something else are freed first.
  if (registry_.GetGatewayMode(gwid) == -1) {
    // With mode -1 none of the requested windows is compared with what it shows: they are all let
    // go. Windows without a stream are skipped inside DoDisconnectPeer.
    DoDisconnectPeer(windows, num);
  } else {
    for (int32_t i = 0; i < num; ++i) {
      const auto found = registry_.WindowFindStream(windows[i]);
      KELO_LOG_OWN(kLogInfo, "ConnectPeer WindowFindStream gwid=" << gwid << ", gw=" << found.first
                                                                  << ", stream_id=" << found.second << ", i="
                                                                  << i << ", stream=" << streams[i]);
      // A window that already shows this very stream of this gateway is left running, so repeating
      // a connect does not tear it down. If window 0 shows stream 1 and the call asks for stream 2
      // there, window 0 is freed first.
      if (found.first != gwid || found.second != streams[i]) DoDisconnectPeer({windows[i]}, 1);
    }
  }

  // -1 leaves the choice to the configuration: sdk_mode "server" gives adapter 0, anything else
  // gives 1. Other values of engine_variant are used as given.
  const int32_t adapter = engine_variant == -1 ? (config_.sdk_mode == "server" ? 0 : 1) : engine_variant;
  const int32_t connect_mode = play_mode_cfg_ == 1 ? 3 : 1;
  const bool external_decoder = use_external_decoder_;
  // The task's result is not read here. When the subscription fails, the log tells of it, and
  // ConnectPeer still marks the windows as connecting and returns KELO_OK.
  RunControlTask(
      [this, gwid, streams, windows, adapter, connect_mode, external_decoder]() -> int32_t {
        set_sdk_mode_name(adapter == 0 ? "server" : "server2");
        const int32_t r =
            registry_.SubscribeStream(gwid, streams, windows, external_decoder, connect_mode, adapter);
        if (r == KELO_ERR_CONNECT_TASK) {
          // No engine to join with: the windows stay as they are until the gateway is disconnected.
          KELO_LOG_OWN(kLogError, "ConnectPeer, media engine not created, gwid=" << gwid << ", ret="
                                                                                 << KELO_ERR_CONNECT_TASK);
          return KELO_ERR_CONNECT_TASK;
        }
        // The remaining negative results are folded into one error code. Both early returns come
        // before the audio channel is created and before RtcStart is posted, so a failed
        // subscription never starts the engine.
        if (r < 0) {
          KELO_LOG_OWN(kLogError, "ConnectPeer, Out of connecnt mode range ret=" << r);
          return KELO_ERR_CONNECT_MODE;
        }
        if (audio_send_) {
          // A failed audio channel is logged but does not stop the connect: RtcStart is still
          // posted and video can go on without it.
          const int32_t r2 = registry_.RtcCreateAudioChannel(gwid, config_.audio_external != 0);
          if (r2 < 0) KELO_LOG_OWN(kLogError, "ConnectPeer, rtcCreateAudioChannel audio error ret=" << r2);
        }
        // Queued behind this task even though it is posted from the same thread.
        control_thread_.ASync(
            [this, gwid, streams] {
              const int32_t started = registry_.RtcStart(gwid, streams);
              if (started < 0) KELO_LOG_OWN(kLogError, "ConnectPeer, RtcStart error ret=" << started);
            },
            0, KELO_TASK_NAME("KeloManagerServer::ConnectPeer"));
        return r;
      },
      KELO_TASK_NAME("KeloManagerServer::ConnectPeer"), KELO_ERR_CONNECT_TASK);

  if (auto_permission_cfg_ != 0) UpdatePermission(gwid, 1);
  SendSdkVersion(gwid);

  for (int32_t i = 0; i < num; ++i) {
    const int32_t w = windows[i];
    const int32_t s = streams[i];
    const RecordEntry& entry = records[static_cast<size_t>(i)];
    const size_t slot = static_cast<size_t>(w);
    if (slot < record_files_.size()) record_files_[slot] = {entry.file, entry.duration};
    if (slot < connect_start_ms_.size()) StoreFigure(connect_start_ms_[slot], GetSteadyTimeMs());
    // Must be set before CheckDisconnect at the end of this method. That counts a window in state
    // 0 or 3 as not live, and would otherwise post the destruction of the engine that was just
    // asked for.
    if (slot < window_states_.size()) StoreFigure(window_states_[slot], 1);
    if (slot < awaiting_connection_.size()) StoreFigure(awaiting_connection_[slot], 0);
    if (!file_path_cfg_.empty()) {
      std::string name = entry.file.empty() ? DefaultRecordName(gwid) : entry.file;
      // Applies to names from the record config as well, so a configured name can carry %ST too.
      // One occurrence is replaced.
      ReplaceFirst(name, "%ST", std::to_string(s));
      std::lock_guard<std::mutex> lock(media_lock_);
      // A recorder left on this window is closed before the new one takes its place, all under
      // media_lock_, so no other holder of the lock finds the window between two recorders.
      auto old = recorders_.find(w);
      if (old != recorders_.end()) {
        if (old->second) old->second->Close();
        recorders_.erase(old);
      }
      auto recorder = std::make_unique<MediaStorager>();
      recorder->Setup(file_path_cfg_ + name, "ts", 2, entry.duration);
      recorders_[w] = std::move(recorder);
    }
    KELO_LOG_TAG_OWN(
        kLogKey, LogTag::kStatus,
        "Status Change task_looper: kConnecting, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
    // Reported from the callback thread, so application code does not run inside this call.
    // state_cb is read when the task runs, which means a callback set in the meantime is the one
    // used.
    callback_thread_.ASync(
        [this, gwid, s, w] {
          const CallbackPair<StateCallbackFn> cb = state_cb;
          if (!TakeReportedState(w, 1) || !cb.fn) return;
          KELO_LOG_TAG_OWN(
              kLogKey, LogTag::kStatus,
              "Status Change, kConnecting, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
          cb.fn(cb.user_data, gwid.c_str(), s, w, 1);
          KELO_LOG_TAG_OWN(
              kLogKey, LogTag::kStatus,
              "Status Change, kConnecting end, gwid=" << gwid << ", stream_id=" << s << ", conn_fd=" << w);
        },
        "KeloManagerServer::ConnectPeer:1607");
  }

  SendPubStream(gwid, 0);
  TrySubscribeGateway(gwid);
  UpdateStatus();

  bool windows_set = false;
  {
    // The flag is copied out under the lock so that the event below is built and sent without
    // holding render_config_mutex_.
    std::lock_guard<std::mutex> lock(render_config_mutex_);
    windows_set = windows_set_;
  }
  EventInfo render;
  render.Id = windows_set ? kEventRenderModeOut : kEventRenderModeIn;
  render.EventName = EventCodeName(render.Id);
  render.Time = GetSystemTimeMs();
  render.Msg = windows_set ? "video render out" : "video render in";
  render.EventLevel = 1;
  UpdateEventInfo(std::move(render));

  // Releases gateways that lost their last window to this connect. If window 0 was the only one of
  // gateway A and now belongs to B, A has no live window left and its engine is destroyed.
  CheckDisconnect();
  return KELO_OK;
}

// Sends the gateway the full list of its stream ids held in the registry, or nothing when there
// are none. The list goes into the JSON unquoted, so FormatIntVector has to yield a valid JSON
// array. Connect and join use type 0; DoDisconnectPeer builds its own type 1 message, since it
// names just the released streams.
void KeloManagerServer::SendPubStream(const std::string& gwid, int32_t type) {
  const std::vector<int32_t> ids = registry_.GetStreamIds(gwid);
  if (ids.empty()) return;
  const std::string text = "{\"type\":" + std::to_string(type) + ",\"streams\":" + FormatIntVector(ids) + "}";
  SendSignalMessage(gwid, text, kMqttStreamMessage);
  KELO_LOG(kLogInfo, "SendPubStream succ type=" << type << ", msg=" << text << ", gwid=" << gwid);
}

// The counterpart of rtcOnRemoteVideoAdded for streams published before they had a window: that
// callback records them as published and returns, and this picks them up at the next connect.
void KeloManagerServer::TrySubscribeGateway(const std::string& gwid) {
  KELO_LOG(kLogInfo, "TrySubscribeGateway start, gwid=" << gwid);
  control_thread_.ASync(
      [this, gwid] {
        // The list is read inside the task, so a stream published between the posting and the run
        // is included.
        for (int32_t id : registry_.GetPublishedStreamIds(gwid)) {
          const int32_t r = registry_.RtcSubscribeVideo(gwid, id);
          KELO_LOG_TAG(
              kLogKey, LogTag::kConnect,
              "TrySubscribeGateway subscribe, gwid=" << gwid << ", stream_id=" << id << ", ret=" << r);
        }
        registry_.RtcSubscribeAudio(gwid);
        KELO_LOG_TAG(kLogKey, LogTag::kConnect, "TrySubscribeGateway subscribe, gwid=" << gwid << " audio");
      },
      KELO_TASK_NAME("KeloManagerServer::TrySubscribeGateway"));
}

void KeloManagerServer::UpdateFieldVersion(const std::string& gwid, const std::string& version) {
  VersionNumbers v;
  VersionRead read = ReadGatewayTag(version, &v);
  // The release form is tried only when the tag form does not match at all. A tag that matches but
  // holds a number too large is not read a second way.
  if (read == VersionRead::kNoMatch) read = ReadGatewayRelease(version, &v);
  if (read == VersionRead::kNoMatch) {
    // A gateway may send the same unreadable tag again and again: quoted cut, then counted.
    KELO_LOG(kLogWarning, "UpdateFieldVersion, Failed to parse the tag version, , gwid="
                              << gwid << ", tag=" << logtext::Outside(version));
    return;
  }
  if (read == VersionRead::kNumberTooLarge) return;  // a number beyond 32 bits: the version stays as it was
  // Reached only with a complete version. The registry refuses a gateway it does not know, in
  // which case nothing is stored.
  if (registry_.SetFieldVersion(gwid, v.major, v.minor, v.patch, v.build) != 0) {
    KELO_LOG(kLogWarning,
             "UpdateFieldVersion, not found gwid, gwid=" << gwid << ", tag=" << logtext::Outside(version));
    return;
  }
  KELO_LOG(kLogInfo, "UpdateFieldVersion gwid=" << gwid << ", version:" << v.major << "." << v.minor << "."
                                                << v.patch << " r" << v.build);
}
