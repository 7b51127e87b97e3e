// Server-mode manager: latency measurement. Probes every 500 ms per asked-for stream and their
// echoes (round trips), the gateway's kLatencyOffset messages (clock offsets), and per received
// frame the frame's age, the latency, video-time and all-latency callbacks and the vcct report
// back to the gateway. The arithmetic itself is in latency_window.cpp.
#include "common/sdk_logger.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/manager_json.h"
#include "manager/shared/window_figures.h"
#include "outside_text.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

constexpr int32_t kWindowConnected = 2;
constexpr int32_t kWindowDisconnecting = 3;  // set by the disconnect while it unsubscribes
constexpr int64_t kAllLatencyEchoGapMs = 500;
constexpr int64_t kVcctReportGapMs = 200;

}  // namespace

void KeloManagerServer::SendLatencyDetect() {
  for (const std::string& gwid : registry_.GetGatewayIds()) {
    for (int32_t stream_id : registry_.GetStreamIds(gwid)) {
      // Older gateways answer probes on the data channel only.
      const int32_t transport = registry_.CheckFieldVersion(gwid) > 0 ? SdkLogger::Instance().data_transport()
                                                                      : kCarrierDataChannel;
      control_thread_.ASync([this, gwid, stream_id, transport] { SendProbe(gwid, stream_id, transport); },
                            KELO_TASK_NAME("KeloManagerServer::SendLatencyDetect"));
    }
  }
}

void KeloManagerServer::SendProbe(const std::string& gwid, int32_t stream_id, int32_t transport) {
  const int64_t t = steady_now_ms_();
  const std::string text = BuildLatencyProbe(transport, t, stream_id, self_id_);
  if (text.empty()) return;
  const int32_t length = static_cast<int32_t>(text.size() + 1);
  switch (transport) {
    case kCarrierDataChannel:
      registry_.RtcSendMsgViaDataChannel(gwid, TextBytes(text), length, false, gateway_version_flag());
      if (latency::InLogSecond(t))
        KELO_LOG(kLogInfo, "Send detect msg via DataChannel, room_id" << stream_id);
      return;
    case kCarrierSignal:
      registry_.RtcSendMsgViaSignal(gwid, TextBytes(text), length);
      if (latency::InLogSecond(t))
        KELO_LOG(kLogInfo, "Send detect msg via signal channel, room_id" << stream_id);
      return;
    case kCarrierMqtt:
      SendToPeer(gwid, gwid, text, kEnvelopeGatewayData, 0);
      return;
    default:
      return;
  }
}

void KeloManagerServer::HandleLatencyEcho(const std::string& sender, const std::string& text,
                                          const cJSON* parsed, int32_t conn_fd, int32_t channel_type) {
  if (!ValidWindow(conn_fd)) {
    KELO_LOG(kLogWarning,
             "OnMessageHandler, channel_type" << channel_type << " index error:" << logtext::Outside(text));
    return;
  }
  const cJSON* time = JsonItem(parsed, "time");
  bool ok = cJSON_IsNumber(time);
  if (ok && channel_type == kCarrierDataChannel) {
    // Only an echo of this device's own probe counts on the data channel.
    const cJSON* src2 = JsonItem(parsed, "src2");
    ok = cJSON_IsString(src2) && src2->valuestring && self_id_ == src2->valuestring;
  }
  if (!ok) {
    KELO_LOG(kLogWarning,
             "OnMessageHandler, channel_type" << channel_type << " parse error " << logtext::Outside(text));
    return;
  }
  if (!latency::InClockRange(time->valuedouble)) {
    KELO_LOG(kLogWarning, "OnMessageHandler, channel_type" << channel_type << " time out of range "
                                                           << logtext::Outside(text));
    return;
  }
  const int64_t now = steady_now_ms_();
  const int64_t probe_time = static_cast<int64_t>(time->valuedouble);
  const int64_t rtt = now - probe_time;
  int64_t interval = 0;
  bool before_reset = false;
  const int64_t last = latency_states_[static_cast<size_t>(conn_fd)]->With([&](LatencyWindow& w) {
    before_reset = w.reset_ms != 0 && probe_time < w.reset_ms;
    if (before_reset) return int64_t{0};
    ApplyEchoRoundTrip(w, rtt);
    interval = w.time_interval;
    const int64_t last_all = w.last_all_latency_ms;
    if (last_all == 0) w.last_all_latency_ms = now;
    return last_all;
  });
  if (before_reset) {
    KELO_LOG(kLogDebug, "OnMessageHandler, echo of a probe sent before the connection was lost, windows_id"
                            << conn_fd << " rtt:" << rtt);
    return;
  }
  StoreFigure(control_rtts_[static_cast<size_t>(conn_fd)], rtt);
  if (last != 0 && last < now - kAllLatencyEchoGapMs) {
    // No frame has raised it lately: the round trip alone, on this thread.
    const auto cb = all_latency_cb;
    if (cb.fn) cb.fn(cb.user_data, sender.c_str(), conn_fd, -1, -1, -1, static_cast<int32_t>(rtt));
  }
  if (latency::InLogSecond(now)) {
    KELO_LOG_TAG(kLogInfo, LogTag::kSignal,
                 "Update kelo time interval userId :" << sender << " time :" << interval
                                                      << " channel :" << channel_type);
  }
}

void KeloManagerServer::HandleLatencyOffset(const std::string& sender, const std::string& text,
                                            const cJSON* parsed, int32_t conn_fd, int32_t channel_type) {
  if (!ValidWindow(conn_fd)) {
    KELO_LOG(kLogWarning,
             "OnMessageHandler, channel_type" << channel_type << " index error:" << logtext::Outside(text));
    return;
  }
  LockedLatencyWindow& window = *latency_states_[static_cast<size_t>(conn_fd)];
  // The epoch of the message's arrival: a reset of the window before its offsets are in drops it.
  const uint64_t epoch = window.Epoch();
  OffsetMessage message;
  if (!ReadOffsetMessage(parsed, &message)) {
    KELO_LOG(kLogWarning, "OnMessageHandler, kLatencyOffset, channel_type"
                              << channel_type << " time not found, user_id=" << sender
                              << ", msg=" << logtext::Outside(text));
    return;
  }
  if (!OffsetMessageInRange(message)) {
    KELO_LOG(kLogWarning, "OnMessageHandler, kLatencyOffset, channel_type"
                              << channel_type << " value out of range, user_id=" << sender
                              << ", msg=" << logtext::Outside(text));
    return;
  }
  if (offset_message_seam) offset_message_seam(conn_fd);
  OffsetOutcome outcome;
  LatencyWindow after;
  if (!window.ApplyOffset(message, steady_now_ms_(), epoch, &outcome, &after)) {
    KELO_LOG(kLogDebug,
             "OnMessageHandler, kLatencyOffset of a connection that is gone, windows_id" << conn_fd);
    return;
  }
  if (outcome.no_usable_offset) KELO_LOG(kLogWarning, "No offset can be used for latency calculate!");
  if (outcome.log_recalculated) {
    KELO_LOG(kLogInfo, "the time offset recalulate: offset_avg=" << after.offset_avg
                                                                 << ", offset_loop=" << after.offset_loop
                                                                 << ", windows_id" << conn_fd);
  }
}

void KeloManagerServer::OnVideoFrameTigger(const FrameRoutePtr& route, int32_t width, int32_t height,
                                           int64_t media_time, int64_t capture_ntp, int64_t* video_time) {
  const std::string& gwid = route->gwid;
  const int32_t stream_id = route->stream_id;
  const int32_t conn_fd = route->conn_fd;
  if (!ValidWindow(conn_fd)) return;
  const size_t i = static_cast<size_t>(conn_fd);
  // The first frame of a connection connects its window, once; a frame still decoded while the
  // window is being disconnected does not, nor one that comes after the disconnect along the route
  // the window had: the window must still show this gateway stream once it is marked connected
  // (the disconnect unbinds it before it marks the window idle).
  // Nor does one that the gateway's lost connection had received, before a new one is under way.
  int32_t state = LoadFigure(window_states_[i]);
  while (state != kWindowConnected && state != kWindowDisconnecting &&
         LoadFigure(awaiting_connection_[i]) == 0) {
    if (__atomic_compare_exchange_n(&window_states_[i], &state, kWindowConnected, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      if (registry_.GetConnFd(gwid, stream_id) != conn_fd) {
        int32_t connected = kWindowConnected;
        __atomic_compare_exchange_n(&window_states_[i], &connected, state, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
        return;
      }
      PostConnectedTask(gwid, stream_id, conn_fd, "KeloManagerServer::OnVideoFrameTigger:543");
      UpdateStatus();
      break;
    }
  }
  const int64_t now = steady_now_ms_();
  CalculateLagRate(route, now);
  const bool has_capture = capture_ntp > 0;
  const LatencyWindow offsets = latency_states_[i]->With([has_capture](LatencyWindow& w) {
    if (has_capture) w.frames_carry_capture = 1;
    return w;
  });
  if (offsets.offset_avg != 0) {
    if (!has_capture && offsets.frames_carry_capture != 0) {
      // Its media time is not on the gateway's clock, and the capture time did not come with it.
      if (latency::InLogSecond(now) && (now / 100) % 10 == 1) {
        KELO_LOG(kLogDebug, "OnVideoFrameTigger, frame without capture time, no latency, gwid="
                                << gwid << ", stream_id=" << stream_id << ", rtp:" << media_time);
      }
    } else if (latency::FrameTimesInRange(media_time, capture_ntp)) {
      PostFrameLatency(route, offsets, now, media_time, capture_ntp, video_time);
    } else {
      KELO_LOG(kLogWarning, "OnVideoFrameTigger, frame time out of range, gwid="
                                << gwid << ", stream_id=" << stream_id << ", rtp:" << media_time
                                << ", ntp:" << capture_ntp);
    }
  }
  if (LoadFigure(first_frame_ms_[i]) == 0) {
    StoreFigure(first_frame_ms_[i], steady_now_ms_());
    // Encoded packets pass no size and never size the window.
    if (width > 0 && height > 0) SetWindowFrameSize(conn_fd, width, height, width * height * 3 / 2);
  }
  std::string session;
  bool no_session = false;
  if (UnreportedSessionId(conn_fd, &session, &no_session)) {
    if (auto client = LockSignalClient()) {
      client->UpdateConnected(session, gwid, steady_now_ms_() - LoadFigure(connect_start_ms_[i]),
                              first_widths_[i], first_heights_[i], sdk_mode_name());
    }
    SetReportedSessionId(conn_fd, session);
  }
  if (no_session) RequestKeyFrame(gwid, stream_id, conn_fd);
}

void KeloManagerServer::PostFrameLatency(const FrameRoutePtr& route, const LatencyWindow& offsets,
                                         int64_t now, int64_t c, int64_t n, int64_t* video_time) {
  const std::string& gwid = route->gwid;
  const int32_t stream_id = route->stream_id;
  const int32_t conn_fd = route->conn_fd;
  const size_t i = static_cast<size_t>(conn_fd);
  const int64_t offset_avg = offsets.offset_avg;
  const int64_t sys_offset = offsets.sys_offset;
  const FrameLatency f = ComputeFrameLatency(now, c, n, offset_avg, offsets.offset_loop, sys_offset);
  const int64_t e = f.video_time;
  if (f.log) {
    // The frame's video time as the unwrap left it, before the NTP time may replace it.
    KELO_LOG_TAG(kLogInfo, LogTag::kStatus,
                 "latency context  gwid:" << gwid << " stream_id:" << stream_id << " capture_ntp_ms:" << n
                                          << " realtime: " << f.unwrapped
                                          << " realtime2: " << (n - sys_offset - latency::kNtpEpochShiftMs)
                                          << " gatewaytime: " << (f.unwrapped + sys_offset) << " rtp:" << c
                                          << "offset_avg: " << offset_avg);
  }
  int64_t latency_ms = f.latency;
  if (f.out_of_range) {
    KELO_LOG(kLogError, "kelo_current_latency < 0 latency: "
                            << latency_ms << " millis: " << now << " ntp: " << n << " rtp: " << c
                            << " offset_avg: " << offset_avg << " real_ts:" << e
                            << " sys_offset: " << sys_offset << " cap_offset: " << offsets.cap_offset
                            << " offset_max: " << offsets.offset_loop << " window_id:" << conn_fd);
    latency_ms = 0;
  }
  StoreFigure(latencies_[i], latency_ms);
  if (video_time) *video_time = e;

  // The tasks hold the route: small enough to be queued without an allocation, and no copy of the
  // gateway id. As for the all-latency and encoded-frame tasks, a callback that is not registered
  // gets no task (and "callback_thread" is not woken for it).
  if (latency_cb.fn) {
    callback_thread_.ASync(
        [this, route] {
          const auto cb = latency_cb;
          if (cb.fn) {
            cb.fn(cb.user_data, route->gwid.c_str(), route->conn_fd,
                  LoadFigure(latencies_[static_cast<size_t>(route->conn_fd)]));
          }
        },
        KELO_TASK_NAME("KeloManagerServer::OnVideoFrameTigger"));
  }
  if (videotime_cb.fn) {
    callback_thread_.ASync(
        [this, n, route, c, e] {
          const auto cb = videotime_cb;
          if (!cb.fn) return;
          const LatencyWindow w = latency_states_[static_cast<size_t>(route->conn_fd)]->Snapshot();
          int64_t t = 0;
          if (VideoCallbackTime(n, c, e, w.sys_offset, w.offset2_absent, &t)) {
            cb.fn(cb.user_data, route->gwid.c_str(), route->conn_fd, t);
          }
        },
        KELO_TASK_NAME("KeloManagerServer::OnVideoFrameTigger"));
  }
  if (all_latency_cb.fn) {
    const int64_t latency_avg = f.latency_avg;
    const int64_t latency_vcct = f.latency_vcct;
    const bool log = f.log;
    callback_thread_.ASync(
        [this, n, c, e, route, latency_avg, latency_vcct, log] {
          const auto cb = all_latency_cb;
          if (!cb.fn) return;
          const std::string& gwid = route->gwid;
          const int32_t conn_fd = route->conn_fd;
          LockedLatencyWindow& window = *latency_states_[static_cast<size_t>(conn_fd)];
          const LatencyWindow w = window.Snapshot();
          const int64_t gw_videotime =
              GatewayVideoTime(n, c, e, w.sys_offset, w.offset2_absent, w.cap_offset);
          const int64_t crtt = LoadFigure(control_rtts_[static_cast<size_t>(conn_fd)]);
          cb.fn(cb.user_data, gwid.c_str(), conn_fd, latency_avg, latency_vcct, gw_videotime,
                static_cast<int32_t>(crtt));
          if (log) {
            KELO_LOG_TAG(kLogInfo, LogTag::kStatus,
                         "latency callback gwid:" << gwid << "conn_fd:" << conn_fd << " latency_avg:"
                                                  << latency_avg << " latency_vcct: " << latency_vcct
                                                  << " gw_videotime: " << gw_videotime << " crtt: " << crtt);
          }
          const int64_t done = steady_now_ms_();
          window.With([done](LatencyWindow& figures) { figures.last_all_latency_ms = done; });
        },
        KELO_TASK_NAME("KeloManagerServer::OnVideoFrameTigger"));
  }
  const bool vcct_due = latency_states_[i]->With([now](LatencyWindow& w) {
    if (now - w.last_vcct_report_ms < kVcctReportGapMs) return false;
    w.last_vcct_report_ms = now;
    return true;
  });
  if (vcct_due) {
    std::string report = BuildVcctReport(steady_now_ms_(), e + offsets.cap_offset, stream_id, n);
    control_thread_.ASync(
        [this, route, report = std::move(report)] {
          const int32_t rc = registry_.RtcSendMsgViaDataChannel(route->gwid, TextBytes(report),
                                                                static_cast<int32_t>(report.size() + 1),
                                                                false, gateway_version_flag());
          if (rc < 0) KELO_LOG(kLogError, "RtcSendMsgViaDataChannel error ret=" << rc);
        },
        KELO_TASK_NAME("KeloManagerServer::OnVideoFrameTigger"));
  }
}

void KeloManagerServer::ResetLatencyWindow(int32_t conn_fd) {
  if (!ValidWindow(conn_fd)) return;
  latency_states_[static_cast<size_t>(conn_fd)]->Reset(steady_now_ms_(), true);
  StoreFigure(first_frame_reported_[static_cast<size_t>(conn_fd)], 0);
}

LatencyWindow KeloManagerServer::latency_window(int32_t conn_fd) const {
  if (!ValidWindow(conn_fd)) return LatencyWindow();
  return latency_states_[static_cast<size_t>(conn_fd)]->Snapshot();
}
