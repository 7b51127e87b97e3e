#pragma once
// One diagnosis run's findings: the gateway's own view (from its reply) and the operator side's
// measurements of each window, joined into the JSON report the application receives.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelo_remote.h"

// One window's diagnosis: the gateway's part (from its reply) and ours.
struct DiagnosisItem {
  int32_t stream_id = 0;
  bool has_field = false;
  std::string field_mode = "ok";
  std::string field_signal_connect = "ok";
  std::string field_media_connect = "ok";
  std::string video_capture = "ok";
  std::string video_encode = "ok";
  std::string field_video_transfer = "ok";
  std::vector<int32_t> field_lost, field_fps, field_bps, field_rtt;

  bool has_remote = false;
  std::string remote_mode = "ok";
  std::string signal_connect = "ok";
  std::string media_connect = "ok";
  std::string video_transfer = "ok";
  std::string video_decode = "ok";
  std::string render = "ok";  // written to log lines only
  double lag_k100 = 0.0;
  double lag_k150 = 0.0;
  std::vector<int32_t> latency, lost, fps, bps, rtt;
};

struct DiagnosisSummary {
  std::string device_id;
  std::string field_pid;
  std::string field_mqtt_connect = "ok";
  std::string remote_mqtt_connect = "ok";
  std::string diag_error = "ok";
  std::map<int32_t, DiagnosisItem> items;  // by window index
};

// Checks the gateway's reply (Text of a {"time","device_id","mqtt_connect","diag_error",
// "field_pid","result":[...]} object) against the request time t and fills the summary and the
// field parts of the items of the windows in entries (pairs of window index and stream id):
// 1 accepted, else KELO_ERR_DIAG_FAILED with the failure text in diag_error and its warning line.
// find_window gives the window of a stream id among the entries, -1 when none.
using FindWindowFn = int32_t (*)(int32_t stream_id, const std::vector<std::pair<int32_t, int32_t>>& entries);
int32_t CheckDiagnosisReply(const std::string& reply, int64_t t,
                            const std::vector<std::pair<int32_t, int32_t>>& entries, FindWindowFn find_window,
                            DiagnosisSummary& summary);

// The report's JSON text (formatted). `accepted`: the reply was accepted, so its device id and
// MQTT verdict are shown; otherwise requested_gwid is the "device_id".
std::string BuildDiagReport(const DiagnosisSummary& summary, const std::string& pid_text,
                            const std::string& requested_gwid, bool accepted);

// Share of the elapsed time spent in excess gaps, in percent, cut to two decimals.
double StutterRate(int64_t total_ms, double elapsed_ms);
