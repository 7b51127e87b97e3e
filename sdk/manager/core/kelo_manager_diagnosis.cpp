// Diagnosis of one gateway: the request, about ten seconds of measuring our windows on the
// message-loop thread, the gateway's reply, and the joined report to the application.
#include <chrono>

#include "common/clock_helpers.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/manager_json.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

// RunDiagnosis derives two things from this: 10 / 2 = 5 measuring rounds, and a reply wait of (10
// + 4) * 1000 = 14000 ms.
constexpr int32_t kDiagDurationS = 10;
constexpr int32_t kPeerMessageType = 6;
// The failure text of a diagnosis that KELO_destroy ended.
constexpr const char* kEndedError = "diagnosis ended by KELO_destroy";

}  // namespace

// Returns once the run is posted and the request handed over; 1 means started, and the outcome
// comes later through diag_report_cb.
int32_t KeloManagerInterface::SendDiagRequest(const std::string& gwid) {
  ReportUserOperation(UserOperationEvent("SendDiagRequest", gwid));
  // One diagnosis at a time: the caller that sets the flag runs it.
  if (diag_running_.exchange(true)) {
    // The flag belongs to the run in progress, so this path must not clear it; RunDiagnosis does
    // that at its end.
    KELO_LOG(kLogInfo, "KeloManagerInterface::SendDiagRequest, Diagnosis is already started!");
    return KELO_ERR_DIAG_RUNNING;
  }
  // The same t goes out as "time" and into RunDiagnosis, where the reply has to carry it back to
  // be accepted.
  const int64_t t = GetSteadyTimeMs();
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddNumberToObject(request.get(), "type", 3);
  cJSON_AddNumberToObject(request.get(), "time", static_cast<double>(t));
  const std::string text = PrintedJson(request);
  // The reply is armed before SendToPeer so that even a very quick answer finds it waiting. A
  // shared future can be copied into the posted task.
  std::shared_future<std::string> reply = ArmDiagReply(gwid).share();
  message_loop_.Post([this, gwid, t, reply] { RunDiagnosis(gwid, kDiagDurationS, t, reply); }, 0);
  SendToPeer(gwid, gwid, text, kPeerMessageType, 0);
  return 1;
}

// Passes the manager's own stream lookup in as a function pointer, which keeps the reply parser
// independent of this class.
int32_t KeloManagerInterface::CheckDiagnosis(const std::string& reply, int64_t t,
                                             const std::vector<std::pair<int32_t, int32_t>>& entries,
                                             DiagnosisSummary& summary) {
  return CheckDiagnosisReply(reply, t, entries, &KeloManagerInterface::FindConnFdOfStream, summary);
}

void KeloManagerInterface::EndDiagnosis() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's test of it and its sleep,
    // where the notify would otherwise be lost.
    std::lock_guard<std::mutex> lock(diag_mutex_);
    diag_ended_ = true;
  }
  diag_wake_.notify_all();
}

// Returns true as soon as the run is ended, at once if it already was, and false after the full
// pause. The predicate absorbs spurious wakeups.
bool KeloManagerInterface::PauseDiagnosis(int64_t ms) {
  std::unique_lock<std::mutex> lock(diag_mutex_);
  return diag_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return diag_ended_; });
}

KeloManagerInterface::DiagWait KeloManagerInterface::WaitDiagReply(
    const std::shared_future<std::string>& reply, int64_t ms) {
  // The reply is set under diag_mutex_ and wakes this wait, so its state is read under the lock.
  auto ready = [&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::unique_lock<std::mutex> lock(diag_mutex_);
  // Returns immediately if the reply arrived while the windows were being measured, so the timeout
  // is an upper limit.
  diag_wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return diag_ended_ || ready(); });
  // Ending is tested first and so wins over a reply that is also there.
  if (diag_ended_) return DiagWait::kEnded;
  return ready() ? DiagWait::kReply : DiagWait::kTimeout;
}

// Occupies its thread for the whole run: a 1 s pause, five 2 s rounds, then up to 14 s for the
// reply. PauseDiagnosis and WaitDiagReply are the points where EndDiagnosis can cut it short.
void KeloManagerInterface::RunDiagnosis(const std::string& gwid, int32_t duration_s, int64_t request_ms,
                                        std::shared_future<std::string> reply) {
  // An ended run measures nothing more: it goes straight to its report.
  bool ended = PauseDiagnosis(1000);
  const std::vector<std::pair<int32_t, int32_t>> entries =
      ended ? std::vector<std::pair<int32_t, int32_t>>() : GetGatewayStreams(gwid);
  DiagnosisSummary summary;
  summary.device_id = gwid;
  const int64_t start = GetSteadyTimeMs();
  const int32_t rounds = duration_s / 2;
  const std::string mode = GetGatewayMode(gwid);
  const int32_t windows = static_cast<int32_t>(window_states_.size());
  // Guards the per-window arrays; an entry outside the range keeps its item, but no figures are
  // read for it.
  auto valid = [windows](int32_t w) { return w >= 0 && w < windows; };
  std::map<int32_t, std::pair<int64_t, int64_t>> lag_totals_at_start;
  for (const auto& entry : entries) {
    const int32_t w = entry.first;
    DiagnosisItem& item = summary.items[w];
    // Each series gets one slot per round up front, so writing at index j is in range and a round
    // without a connection stays 0.
    item.latency.assign(rounds, 0);
    item.lost.assign(rounds, 0);
    item.fps.assign(rounds, 0);
    item.bps.assign(rounds, 0);
    item.rtt.assign(rounds, 0);
    item.remote_mode = mode;
    // The lag totals keep running across diagnoses, so their starting values are kept to be
    // subtracted after the rounds.
    if (valid(w)) lag_totals_at_start[w] = {LoadFigure(lag100_total_ms_[w]), LoadFigure(lag150_total_ms_[w])};
  }
  for (int32_t j = 0; j < rounds && !ended; ++j) {
    for (const auto& entry : entries) {
      const int32_t w = entry.first;
      DiagnosisItem& item = summary.items[w];
      item.has_remote = true;
      if (!valid(w)) continue;
      const int32_t signal_state = LoadFigure(signal_states_[w]);
      const int32_t window_state = LoadFigure(window_states_[w]);
      const int32_t peer_state = LoadFigure(peer_states_[w]);
      // Verdicts are not set back to "ok" in later rounds, so a single bad round out of five still
      // shows in the report.
      if (signal_state != 2) {
        item.signal_connect = "remote signal abnormal";
        KELO_LOG(kLogWarning,
                 "CheckDiagnosis siganl states=" << signal_state << ",error=" << item.signal_connect);
      }
      if (window_state != 2 || peer_state != 2) {
        item.media_connect = "media connection fail";
        KELO_LOG(kLogWarning, "CheckDiagnosis ,media states=" << window_state << ",ice states=" << peer_state
                                                              << ",error=" << item.media_connect);
      }
      const int32_t receive_cost = LoadFigure(receive_costs_[w]);
      if (receive_cost > 50) {
        item.video_transfer = "merge too slow";
        KELO_LOG(kLogWarning,
                 "CheckDiagnosis receive cost=" << receive_cost << ",error=" << item.video_transfer);
      }
      const int32_t decode_cost = LoadFigure(decode_costs_[w]);
      if (decode_cost > 30) {
        item.video_decode = "decode too slow";
        KELO_LOG(kLogWarning, "CheckDiagnosis decode cost=" << decode_cost << ",error=" << item.video_decode);
      }
      const int32_t render_cost = LoadFigure(render_costs_[w]);
      if (render_cost > 10) {
        item.render = "rendor too slow";
        KELO_LOG(kLogWarning, "CheckDiagnosis render cost=" << render_cost << ",error=" << item.render);
      }
      const int32_t bps = LoadFigure(bit_rates_[w]);
      const int32_t fps = LoadFigure(frame_rates_[w]);
      // Comes after the cost tests on purpose: with no data at all, "transfer fail" and "no
      // frames" replace a "too slow" text from the same round.
      if (bps == 0) {
        item.video_transfer = "transfer fail";
        item.video_decode = "no frames";
        item.render = "no frames";
        KELO_LOG(kLogWarning, "CheckDiagnosis bps=" << bps << ",error=" << item.video_transfer);
      }
      if (fps == 0) {
        item.render = "no frames";
        KELO_LOG(kLogWarning, "CheckDiagnosis fps=" << fps << ",error=" << item.render);
      }
      // The flag is read per window, but its verdict belongs to the whole summary; a run without
      // entries does not look at it.
      const int32_t flag = signal_flag_.load();
      if (flag == 0) {
        summary.remote_mqtt_connect = "remote mqtt abnormal";
        KELO_LOG(kLogWarning, "CheckDiagnosis mqtt=" << flag << ",error=" << summary.remote_mqtt_connect);
      }
      if (window_state == 2 && peer_state == 2) {
        const int64_t latency = LoadFigure(latencies_[w]);
        // The latency is 64-bit and is clamped before narrowing: 3000000000 is stored as
        // 2147483647.
        item.latency[j] = latency > INT32_MAX ? INT32_MAX : static_cast<int32_t>(latency);
        item.lost[j] = LoadFigure(loss_values_[w]);
        item.fps[j] = fps;
        item.bps[j] = bps;
        item.rtt[j] = LoadFigure(rtt_values_[w]);
      }
    }
    ended = PauseDiagnosis(2000);
    if (!ended) KELO_LOG(kLogWarning, "Checking Diagnosis ...");
  }
  // The run's own stutter rates: the time spent in excess gaps while it measured.
  const double elapsed = static_cast<double>(GetSteadyTimeMs() - start);
  // Covers just the windows with a kept starting total. A total that went from 4200 to 5200 during
  // 10000 ms gives 1000 ms, a rate of 10 percent.
  for (const auto& kept : lag_totals_at_start) {
    DiagnosisItem& item = summary.items[kept.first];
    item.lag_k100 = StutterRate(LoadFigure(lag100_total_ms_[kept.first]) - kept.second.first, elapsed);
    item.lag_k150 = StutterRate(LoadFigure(lag150_total_ms_[kept.first]) - kept.second.second, elapsed);
  }
  int32_t result = KELO_ERR_DIAG_FAILED;
  bool accepted = false;
  const DiagWait status = ended ? DiagWait::kEnded : WaitDiagReply(reply, (duration_s + 4) * 1000);
  if (status == DiagWait::kEnded) {
    summary.diag_error = kEndedError;
  } else if (status == DiagWait::kTimeout) {
    summary.diag_error = "field device mqtt abnormal";
    result = KELO_ERR_DIAG_NO_REPLY;
  } else {
    // get() does not block here, because kReply means the future was seen ready.
    result = CheckDiagnosis(reply.get(), request_ms, entries, summary);
    accepted = result == 1;
  }
  // Having no windows overrides the reply's outcome, even an accepted one, but an ended run keeps
  // its own text since its list was left empty deliberately.
  if (summary.items.empty() && status != DiagWait::kEnded) {
    summary.diag_error = "The remote device is not connected to any devices";
    result = KELO_ERR_DIAG_FAILED;
  }
  KELO_LOG(kLogWarning, "Check Diagnosis Finished, result=" << result << ",error=" << summary.diag_error);
  DisarmDiagReply();
  std::string report = BuildDiagReport(summary, GetProcessIdText(), gwid, accepted);
  // The task runs on another thread after these locals may be gone, so it captures copies. The two
  // text pointers given to the application point into those copies and last no longer than the
  // task.
  callback_thread_.ASync(
      [this, gwid, result, report] {
        if (!diag_report_cb.fn) return;
        diag_report_cb.fn(diag_report_cb.user_data, gwid.c_str(), result, report.c_str());
        KELO_LOG_MULTILINE(kLogInfo, "SendDiagRequest DiagReport=" << report);
      },
      KELO_TASK_NAME("KeloManagerInterface::RunDiagnosis"));
  // Cleared after DisarmDiagReply, so a new SendDiagRequest cannot arm its reply and then have
  // this run disarm it.
  diag_running_.store(false);
}
