// Media reports: per-window stutter measurement, the sample accumulator and its states reports to
// the service, the first decoder and render events of a stream, and the media-state callbacks.
#include <chrono>
#include <cmath>

#include "common/clock_helpers.h"
#include "manager/core/diagnosis_report.h"
#include "manager/shared/event_codes.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

// Monitor interval used when the service gives none (or a nonsense one).
constexpr int32_t kDefaultMonitorInterval = 2;

int32_t Clamp32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

EventInfo StreamEvent(int32_t id, int32_t level, const std::string& gwid, int32_t stream_id,
                      const std::string& session_id) {
  EventInfo event;
  event.Id = id;
  event.EventName = EventCodeName(id);
  event.EventLevel = level;
  event.Time = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  event.Code = 0;
  event.source = "controler";
  event.Gwid = gwid;
  event.streamId = stream_id;
  event.SessionId = session_id;
  event.Stime = -1;
  return event;
}

// The report's part of a media-state record; the stutter figures stay 0.
MediaStateInfo StateInfoOf(const MediaReport& r) {
  MediaStateInfo info{};
  info.fps = r.fps;
  info.bps = r.bitrate;
  info.rtt = r.rtt;
  info.decodeCost = r.decodeCost;
  info.jitter = r.jitter;
  info.lost = r.lost;
  info.frameCount = r.frameCount;
  info.stun = r.stun;
  return info;
}

}  // namespace

void KeloManagerInterface::CalculateLagRate(const std::string& gwid, int32_t conn_fd, int32_t stream_id,
                                            int64_t now_ms) {
  CalculateLagRate(std::make_shared<const FrameRoute>(gwid, stream_id, conn_fd, gwid), now_ms);
}

void KeloManagerInterface::CalculateLagRate(const FrameRoutePtr& route, int64_t now_ms) {
  // Runs for every frame: the task holds the route (small enough to be queued without an allocation).
  control_thread_.ASync(
      [this, route, now_ms] { MeasureLag(route->gwid, route->conn_fd, route->stream_id, now_ms); },
      KELO_TASK_NAME("KeloManagerInterface::CalculateLagRate"));
}

void KeloManagerInterface::MeasureLag(const std::string& gwid, int32_t w, int32_t stream_id, int64_t t) {
  if (w < 0 || w >= static_cast<int32_t>(last_frame_ms_.size())) return;
  // A disconnect may reset the window's figures from another thread meanwhile: every access is atomic.
  const int64_t last = LoadFigure(last_frame_ms_[w]);
  if (last == 0) {
    StoreFigure(last_frame_ms_[w], t);
    return;
  }
  const int64_t gap = t - last;
  if (gap > LoadFigure(max_frame_interval_[w])) StoreFigure(max_frame_interval_[w], gap);
  StoreFigure(frame_interval_sum_[w], LoadFigure(frame_interval_sum_[w]) + gap);
  StoreFigure(frame_interval_count_[w], LoadFigure(frame_interval_count_[w]) + 1);
  if (LoadFigure(lag_start_ms_[w]) == 0) StoreFigure(lag_start_ms_[w], t);
  if (gap > 100) {
    StoreFigure(lag100_total_ms_[w], LoadFigure(lag100_total_ms_[w]) + gap - 100);
    StoreFigure(lag100_excess_ms_[w], LoadFigure(lag100_excess_ms_[w]) + gap - 100);
    StoreFigure(lag100_count_[w], LoadFigure(lag100_count_[w]) + 1);
  }
  if (gap > 150) {
    StoreFigure(lag150_total_ms_[w], LoadFigure(lag150_total_ms_[w]) + gap - 150);
    StoreFigure(lag150_excess_ms_[w], LoadFigure(lag150_excess_ms_[w]) + gap - 150);
    StoreFigure(lag150_count_[w], LoadFigure(lag150_count_[w]) + 1);
  }
  const double elapsed = static_cast<double>(t - LoadFigure(lag_start_ms_[w]));
  // The frame that starts the measurement has no time to share out yet: the rates stay.
  if (elapsed > 0) {
    const auto lag100 = LoadFigure(lag100_total_ms_[w]);
    const auto lag150 = LoadFigure(lag150_total_ms_[w]);
    StoreFigure(lag150_rate_[w], StutterRate(lag150, elapsed));
    StoreFigure(lag100_rate_[w], StutterRate(lag100, elapsed));
    if ((static_cast<int64_t>(elapsed) / 1000) % 10 == 5) {
      KELO_LOG(kLogDebug, "SysMsg, gwid=" << gwid << ", stream_id=" << stream_id << ", conn_fd=" << w
                                          << ", 100ms stutter_rate=" << lag100 * 100 / elapsed
                                          << ", 100ms lag_times=" << lag100 << ", 150ms stutter_rate="
                                          << lag150 * 100 / elapsed << ", 150ms lag_times=" << lag150);
    }
  }
  StoreFigure(last_frame_ms_[w], t);
}

void KeloManagerInterface::OnMediaReport(const std::string& gwid, int32_t conn_fd, int32_t stream_id,
                                         const MediaReport& report) {
  control_thread_.ASync(
      [this, gwid, conn_fd, stream_id, report] { EvaluateMediaReport(gwid, conn_fd, stream_id, report); },
      KELO_TASK_NAME("KeloManagerInterface::OnMediaReport"));
}

void KeloManagerInterface::EvaluateMediaReport(const std::string& gwid, int32_t w, int32_t stream_id,
                                               const MediaReport& r) {
  if (w < 0 || w >= static_cast<int32_t>(media_report_.size()) || LoadFigure(first_frame_ms_[w]) <= 0) return;
  MediaInfo& info = media_report_[w];
  const int32_t i = info.samples;
  info.fps[i] = r.fps;
  info.bps[i] = r.bitrate;
  info.latency[i] = Clamp32(LoadFigure(latencies_[w]));
  info.rtt[i] = r.rtt;
  info.lost[i] = Clamp32(r.lost);
  info.stun[i] = r.stun;
  info.decode_cost[i] = Clamp32(r.decodeCost);
  info.render_cost[i] = Clamp32(r.renderCost);
  info.total_delay[i] = Clamp32(r.totalDelay);
  info.kn100 = LoadFigure(lag100_count_[w]);
  info.kn150 = LoadFigure(lag150_count_[w]);
  info.k100 = LoadFigure(lag100_rate_[w]);
  info.k150 = LoadFigure(lag150_rate_[w]);
  info.crtt = Clamp32(LoadFigure(control_rtts_[w]));
  info.frame_count = static_cast<uint64_t>(r.frameCount);
  info.iframe_num = static_cast<uint64_t>(r.iframeCount);
  info.iframe_req_num = static_cast<uint64_t>(r.keyFrameReqCount);
  info.stuck_count = 0;
  info.stuck_time = 0;
  info.in_room_succ_num = r.joinSuccCount;
  info.in_room_fail_num = r.joinFailCount;
  info.start_pull_num = r.subCount;
  info.ice_timeout_num = r.iceTimeoutCount;
  info.stop_pull_num = r.unsubCount;
  info.leave_room_num = r.leaveCount;
  info.samples += 1;
  const auto interval_count = LoadFigure(frame_interval_count_[w]);
  if (interval_count != 0) info.frame_delta[i] = Clamp32(LoadFigure(frame_interval_sum_[w]) / interval_count);
  info.max_frame_delta[i] = Clamp32(LoadFigure(max_frame_interval_[w]));
  info.lag100_duration[i] = Clamp32(LoadFigure(lag100_excess_ms_[w]));
  info.lag150_duration[i] = Clamp32(LoadFigure(lag150_excess_ms_[w]));
  StoreFigure(max_frame_interval_[w], 0);
  StoreFigure(frame_interval_sum_[w], 0);
  StoreFigure(frame_interval_count_[w], 0);
  StoreFigure(lag100_excess_ms_[w], 0);
  StoreFigure(lag150_excess_ms_[w], 0);

  StoreFigure(frame_rates_[w], r.fps);
  StoreFigure(bit_rates_[w], r.bitrate / 1000);
  StoreFigure(rtt_values_[w], r.rtt);
  StoreFigure(loss_values_[w], Clamp32(r.lost));

  JitterNackSamples& network = media_network_report_[w];
  network.jitter[network.count] = r.jitter;
  network.unreported[network.count] = media_snapshots_[w].jitter / 6;
  network.nack[network.count] = r.nack;
  network.count += 1;
  media_snapshots_[w].jitter = r.jitter;

  RaiseDecodeEvents(gwid, w, stream_id, r);

  if (auto client = LockSignalClient()) {
    const int32_t report_interval = client->GetReportInterval();
    int32_t monitor_interval = client->GetMonitorInterval();
    if (monitor_interval <= 0) {
      if (!monitor_interval_warned_) {
        KELO_LOG(kLogWarning, "OnMediaReport, monitor interval " << monitor_interval << " invalid, using "
                                                                 << kDefaultMonitorInterval);
        monitor_interval_warned_ = true;
      }
      monitor_interval = kDefaultMonitorInterval;
    }
    if (info.samples >= report_interval / monitor_interval) {
      SendStatesReport(*client, SessionId(w), gwid, w);
    }
  }
  if (info.samples >= kMediaInfoSampleCapacity) {
    KELO_LOG(kLogInfo, "OnMediaReport, media_report_ out of size=" << info.samples << ",windows_id=" << w);
    info.samples = 0;
  }
  if (network.count >= kMediaInfoSampleCapacity) {
    KELO_LOG(kLogInfo,
             "OnMediaReport, media_network_report_ out of size=" << network.count << ",windows_id=" << w);
    network.count = 0;
  }
  callback_thread_.ASync([this, w, r] { ReportMediaState(w, r); },
                         KELO_TASK_NAME("KeloManagerInterface::OnMediaReport"));
}

void KeloManagerInterface::RaiseDecodeEvents(const std::string& gwid, int32_t w, int32_t s,
                                             const MediaReport& r) {
  // The flags are kept per stream id; an id without a flag raises nothing.
  if (s < 0 || s >= static_cast<int32_t>(decode_reported_.size()) || LoadFigure(decode_reported_[s]) == 1)
    return;
  const std::string session_id = SessionId(w);
  const std::string hardware = r.decoderHardware != 0 ? "1" : "0";
  const bool decode_failed = r.decoderState < 0;
  EventInfo decoder = StreamEvent(decode_failed ? kEventDecodeFailed : kEventDecodeCreate,
                                  decode_failed ? 4 : 2, gwid, s, session_id);
  decoder.Msg =
      std::string(decode_failed ? "video decode failed decoder: " : "video decode success decoder: ") +
      r.decoderName + "platform: " + r.decoderPlatform + "hardware: " + hardware;
  decoder.SetAttr("desc", decode_failed ? "video_decoder_failed" : "video_decoder_success");
  decoder.SetAttr("platform", r.decoderPlatform);
  decoder.SetAttr("hardware", hardware);
  decoder.AttrToJson();
  const bool render_failed = r.rendererState < 0;
  EventInfo render = StreamEvent(render_failed ? kEventRenderFailed : kEventRenderCreate,
                                 render_failed ? 4 : 2, gwid, s, session_id);
  render.Msg = std::string(render_failed ? "video render failed render: " : "video render success render: ") +
               r.rendererName + "platform: " + r.rendererPlatform;
  render.SetAttr("desc", render_failed ? "video_render_failed" : "video_render_success");
  render.SetAttr("platform", r.rendererPlatform);
  render.AttrToJson();
  UpdateEventInfo(std::move(decoder));
  UpdateEventInfo(std::move(render));
  StoreFigure(decode_reported_[s], 1);
}

void KeloManagerInterface::SendStatesReport(KeloSignalClientInterface& client, const std::string& session_id,
                                            const std::string& room_id, int32_t w) {
  MediaInfo& info = media_report_[w];
  info.audio_receive = config_.audio_receive;
  client.UpdateStates(session_id, info, media_network_report_[w], LoadFigure(first_widths_[w]),
                      LoadFigure(first_heights_[w]), room_id, sdk_mode_name());
  info.samples = 0;
  media_network_report_[w].count = 0;
}

void KeloManagerInterface::ReportMediaState(int32_t w, const MediaReport& r) {
  if (media_state_cb.fn) {
    media_state_cb.fn(media_state_cb.user_data, w, r.fps, r.bitrate, r.rtt, r.decodeCost, r.jitter, r.lost,
                      r.frameCount, r.stun);
  }
  if (media_state_info_cb.fn && w >= 0 && w < static_cast<int32_t>(loss_values_.size())) {
    MediaStateInfo info = StateInfoOf(r);
    info.lost = LoadFigure(loss_values_[w]);
    info.k100 = LoadFigure(lag100_rate_[w]);
    info.k150 = LoadFigure(lag150_rate_[w]);
    info.elapsed = GetSteadyTimeMs() - LoadFigure(lag_start_ms_[w]);
    media_state_info_cb.fn(media_state_info_cb.user_data, w, &info);
  }
}

void KeloManagerInterface::OnAudioReport(const std::string& /*gwid*/, const MediaReport& report) {
  callback_thread_.ASync(
      [this, report] {
        if (!audio_media_state_info_cb.fn) return;
        const MediaStateInfo info = StateInfoOf(report);
        audio_media_state_info_cb.fn(audio_media_state_info_cb.user_data, 0, &info);
      },
      KELO_TASK_NAME("KeloManagerInterface::OnAudioReport"));
}

void KeloManagerInterface::OnCloseMediaReport(const std::string& gwid, int32_t conn_fd) {
  const std::string session_id = SessionId(conn_fd);
  control_thread_.ASync([this, gwid, session_id, conn_fd] { CloseMediaReport(gwid, session_id, conn_fd); },
                        KELO_TASK_NAME("KeloManagerInterface::OnCloseMediaReport"));
}

void KeloManagerInterface::CloseMediaReport(const std::string& room_id, const std::string& session_id,
                                            int32_t w) {
  if (w < 0 || w >= static_cast<int32_t>(media_report_.size())) return;
  if (media_report_[w].samples > 0) {
    if (auto client = LockSignalClient()) SendStatesReport(*client, session_id, room_id, w);
  }
  media_report_[w].samples = 0;
  media_network_report_[w].count = 0;
}
