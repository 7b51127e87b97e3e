// Server-mode manager: set-up, teardown, and the operations that answer while no gateway is connected.
#include "manager/server/kelo_manager_server.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/version_forms.h"
#include "strova_api.h"

namespace {

// The CA file this library last put in force for the room signalling ("" the system's store). A
// different file in force, with verification on, is one the application chose.
std::mutex g_applied_ca_mutex;
std::string g_applied_ca;

std::string SignalTlsCaFile() {
  char* text = RtcGetSignalTlsCaFile();
  const std::string file = text ? text : "";
  std::free(text);
  return file;
}

// Room servers named by host are reached over TLS, verified against the configured CA (or the
// system's store when none is configured). A CA file the application set with
// RtcSetSignalTlsVerify(true, file) before the initialisation stays: an explicit choice of the
// application. A verification it turned off is turned on again; the line says so then.
void ApplySignalTls(const std::string& configured) {
  std::lock_guard<std::mutex> lock(g_applied_ca_mutex);
  const bool was_on = RtcGetSignalTlsVerify();
  const std::string in_force = was_on ? SignalTlsCaFile() : std::string();
  if (!in_force.empty() && in_force != g_applied_ca) {
    KELO_LOG_TAG_OWN(
        kLogKey, LogTag::kInit,
        "KeloManagerServer::InitJson signalling TLS verification on, ca file:"
            << in_force
            << "; the application's own from RtcSetSignalTlsVerify, kept (RtcSetSignalTlsVerify(true, "
               "null) before KELO_initJson gives the choice back)");
    return;
  }
  RtcSetSignalTlsVerify(true, configured.empty() ? nullptr : configured.c_str());
  g_applied_ca = configured;
  KELO_LOG_TAG_OWN(
      kLogKey, LogTag::kInit,
      "KeloManagerServer::InitJson signalling TLS verification on, ca file:"
          << (configured.empty() ? "(system)" : configured)
          << (was_on ? ""
                     : "; it replaces an earlier RtcSetSignalTlsVerify, call that after KELO_initJson "
                       "to change it"));
}

}  // namespace

KeloManagerServer::KeloManagerServer() { set_sdk_mode_name("server"); }

KeloManagerServer::~KeloManagerServer() {
  MediaRegisterLogFunc(nullptr, nullptr);
  // Queued tasks use this object's members by plain pointer: none may run once they start to go.
  control_thread_.Stop();
  callback_thread_.Stop();
}

bool KeloManagerServer::IsIpv4Address(const std::string& text) { return IsIpv4AddressText(text); }

std::string KeloManagerServer::BuildServerUrlList(const std::string& hosts, int32_t port,
                                                  int32_t default_port) {
  std::string urls;
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t end = hosts.find(';', start);
    if (end == std::string::npos) end = hosts.size();
    const std::string piece = hosts.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (IsIpv4Address(piece)) {
      urls += "http://" + piece + ":" + std::to_string(port != 0 ? port : default_port);
    } else {
      urls += "https://" + piece;
      if (port != 0) urls += ":" + std::to_string(port);
    }
    urls += ";";
  }
  if (!urls.empty()) urls.pop_back();
  return urls;
}

int32_t KeloManagerServer::InitJson(const char* device_id, const InitConfig& config) {
  const int32_t rc = KeloManagerInterface::InitJson(device_id, config);
  if (rc < 0) return rc;
  audio_send_ = config.audio_enable != 0;
  audio_receive_ = config.audio_receive != 0;
  if (audio_send_) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Audio Stream was enabled ");
  if (audio_receive_) KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "Audio Receive was enabled ");
  ApplyFecRates(config, "server");
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "server userId:" << config_.device_id << " media trans mode:" << config_.media_trans_mode
                                    << ", dc tans:" << config_.dc_double_trans_enable);
  const size_t n = static_cast<size_t>(max_streams_ > 0 ? max_streams_ : 0);
  latency_states_.clear();
  for (size_t w = 0; w < n; ++w) latency_states_.push_back(std::make_unique<LockedLatencyWindow>());
  first_frame_reported_.assign(n, 0);
  awaiting_connection_.assign(n, 0);
  first_frame_time_.assign(n, 0);
  window_handles_.assign(n, nullptr);
  if (rtc_server_ip_cfg_.empty()) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "rtc_server_ip or rtc_server_port is empty!");
    return KELO_ERR_BAD_CONFIG;
  }
  server_url_list_ = BuildServerUrlList(rtc_server_ip_cfg_, rtc_server_port_cfg_, default_rtc_port_);
  ApplySignalTls(config_.certificate);
  registry_.Init(self_id_, weak_from_this(), config_);
  registry_.SetAudioEnable(audio_send_, audio_receive_);
  ReportStatus("ready");
  StartRepeatTasks();
  return KELO_OK;
}

int32_t KeloManagerServer::RunControlTask(std::function<int32_t()> task, const char* task_name,
                                          int32_t default_result) {
  return control_thread_.Sync(std::move(task), task_name, default_result);
}

int32_t KeloManagerServer::Destroy() {
  // The teardown runs on "control_task" behind the work already queued there, and ends with the
  // base teardown, which drops what is queued behind it.
  RunControlTask(
      [this] {
        StopRepeatTasks();  // no repeating run may overlap the teardown
        registry_.DestroyAll();
        KeloManagerInterface::Destroy();
        return 0;
      },
      "KeloManagerServer::Destroy:2608", -1);
  return KELO_OK;
}

// Extension render content: only the window slot is read, nothing is stored or drawn. A slot that
// shows a gateway's stream answers 1.
int32_t KeloManagerServer::AddExtensionRenderContent(int32_t conn_fd, int32_t, void*, int32_t, int32_t,
                                                     int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                     int32_t) {
  return registry_.WindowFindStream(conn_fd).second >= 0 ? 1 : KELO_ERR_NOT_INIT;
}
int32_t KeloManagerServer::ModifyExtensionRenderContent(int32_t conn_fd, int32_t, int32_t, void*, int32_t,
                                                        int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                        int32_t, int32_t) {
  return registry_.WindowFindStream(conn_fd).second >= 0 ? 1 : KELO_ERR_NOT_INIT;
}
void KeloManagerServer::DeleteExtensionRenderContent(int32_t conn_fd, int32_t) {
  (void)registry_.WindowFindStream(conn_fd);
}

std::vector<std::pair<int32_t, int32_t>> KeloManagerServer::GetGatewayStreams(const std::string& gwid) {
  return registry_.GetGatewayStreams(gwid);
}

std::string KeloManagerServer::GetGatewayMode(const std::string& gwid) { return registry_.GetModeName(gwid); }
