// Peer-to-peer manager: set-up of its engines and their teardown.
#include "manager/kelo_manager.h"

#include "IMediaEngine.h"
#include "strova_api.h"

namespace {
template <typename T>
void SizeSlots(std::vector<T>& list, size_t n, const T& value = T()) {
  list.resize(n, value);
}
}  // namespace

KeloManager::KeloManager() { sdk_mode_name_ = "p2p"; }

KeloManager::~KeloManager() {
  KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "begin to exit");
  DisconnectPeer(nullptr, 0);
  KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "successs disconnec,  destroy RTCP2PManage");
  if (up_pc_) {
    DestroyStrovaEngine(up_pc_);
    up_pc_ = nullptr;
    KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "success destroy downPcs inside");
  }
  for (quvix::IMediaEngine* engine : down_pcs_) {
    if (engine) DestroyStrovaEngine(engine);
  }
  KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "success destroy downPcs");
  down_pcs_.clear();
  windows_.clear();
  KELO_LOG(kLogInfo, "KeloManager::~KeloManager, MediaRegisterLogFunc nullptr");
  MediaRegisterLogFunc(nullptr, nullptr);
}

int32_t KeloManager::InitJson(const char* device_id, const InitConfig& config) {
  const int32_t rc = KeloManagerInterface::InitJson(device_id, config);
  if (rc < 0) return rc;
  if (initialized_) return 1;
  std::lock_guard<std::mutex> lock(init_mutex_);
  ice_servers_.clear();
  for (const TurnServer& turn : config.turn) ice_servers_.push_back({turn.url, turn.username, turn.credential});
  extern_ip_ = config.extern_ip;
  const int32_t created = CreateP2PManager();
  if (created < 0) return created;
  ReportStatus("ready");
  initialized_ = true;
  return 1;
}

int32_t KeloManager::CreateP2PManager() {
  if (rtc_server_ip_cfg_.empty()) {
    KELO_LOG_TAG(kLogKey, LogTag::kInit, "rtc_server_ip or rtc_server_port is empty!");
    return kStatusBadConfig;
  }
  const char first = rtc_server_ip_cfg_[0];
  rtc_server_url_ = (first >= '1' && first <= '9') ? "http://" : "https://";
  rtc_server_url_ += rtc_server_ip_cfg_;
  if (rtc_server_port_cfg_ != 0) rtc_server_url_ += ":" + std::to_string(rtc_server_port_cfg_);

  std::vector<IceServerConfig> ice;
  for (const IceServerEntry& entry : ice_servers_) {
    ice.push_back({entry.url.c_str(), entry.username.c_str(), entry.credential.c_str()});
  }
  const int ice_count = static_cast<int>(ice.size());
  const IceServerConfig* ice_data = ice.empty() ? nullptr : ice.data();

  if (up_pc_) {
    KELO_LOG(kLogInfo, "CreateP2PManager, destroy exits up_pc");
    DestroyStrovaEngine(up_pc_);
    up_pc_ = nullptr;
  }
  ApplyFecRates(config_, "p2p");
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "p2p userId: " << config_.device_id << " media trans mode:" << config_.media_trans_mode
                              << ", dc tans:" << config_.dc_double_trans_enable);
  up_pc_ = CreateStrovaEngineP2P(config_.dc_double_trans_enable != 0, config_.media_trans_mode);
  if (up_pc_) {
    up_pc_->SetIceServers(ice_data, ice_count);
    up_pc_->UseExternalDecoder(use_external_decoder_);
    if (!extern_ip_.empty()) up_pc_->SetExternalCandidateAddr(extern_ip_.c_str(), 0);
  }
  userId_ = self_id_;

  const size_t n = static_cast<size_t>(max_streams_ > 0 ? max_streams_ : 0);
  // Engines of slots beyond the new count go before the list shrinks.
  for (size_t i = n; i < down_pcs_.size(); ++i) {
    if (down_pcs_[i]) DestroyStrovaEngine(down_pcs_[i]);
  }
  SizeSlots(down_pcs_, n, static_cast<quvix::IMediaEngine*>(nullptr));
  SizeSlots(windows_, n, static_cast<void*>(nullptr));
  for (std::vector<int64_t>* list :
       {&latency_offset_, &offset_manner1_, &offset_manner2_, &peer_time_offset_, &echo_time_offset_,
        &capture_offset_, &latency_calc_time_, &latency_detect_interval_, &latency_detect_time_,
        &videotime_report_time_, &gateway_index_, &last_gateway_index_, &index_offset_}) {
    SizeSlots(*list, n, int64_t{0});
  }
  SizeSlots(room_ids_, n);
  SizeSlots(user_ids_, n);
  SizeSlots(signals_, n);
  for (int64_t& v : latency_detect_interval_) v = 500;
  for (int64_t& v : echo_time_offset_) v = 1234567890;

  if (up_pc_) {
    up_pc_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, config_.audio_external != 0, 0);
  }
  for (size_t i = 0; i < n; ++i) {
    user_ids_[i] = self_id_ + "_" + std::to_string(i);
    if (!down_pcs_[i]) down_pcs_[i] = CreateStrovaEngineP2P(0, 0);
    quvix::IMediaEngine* engine = down_pcs_[i];
    if (!engine) continue;
    const int mode = play_mode_cfg_ == 1 ? 3 : 1;
    engine->SetReceiveMode(userId_.c_str(), mode);
    if (!extern_ip_.empty()) engine->SetExternalCandidateAddr(extern_ip_.c_str(), 0);
    engine->SetIceServers(ice_data, ice_count);
    engine->RegisterMediaObserver(this, &window_states_[i]);
    engine->UseExternalDecoder(use_external_decoder_);
  }
  return 1;
}

int32_t KeloManager::ConnectPeer(const std::string&, const std::string&, int32_t, const int32_t*, const int32_t*,
                                 int32_t) {
  KELO_LOG_TAG(kLogError, LogTag::kConnect, "ConnectPeer, peer-to-peer connections are not available in this build");
  return kStatusNotInit;
}

void KeloManager::SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) {
  if (windows_.size() < static_cast<size_t>(num > 0 ? num : 0)) {
    KELO_LOG(kLogError, "SetWindows, display size < set size, dsize=" << windows_.size());
    return;
  }
  if (!window_fds || !windows) return;
  for (int32_t i = 0; i < num; ++i) {
    if (window_fds[i] >= 0 && window_fds[i] < static_cast<int32_t>(windows_.size())) {
      windows_[window_fds[i]] = windows[i];
    }
  }
}

int32_t KeloManager::DisconnectPeer(const int32_t* window_fds, int32_t num) {
  KELO_LOG(kLogInfo, "KeloManager::DisconnectPeer fd_num=" << num);
  if (window_fds && num > 0 && CheckConnFds(max_streams_, window_fds, num) < 0) {
    KELO_LOG(kLogError, "KeloManager::DisconnectPeer window_fd invalid");
    return kStatusNotInit;
  }
  return 1;
}

int32_t KeloManager::SendControlData(const std::string& gwid, const char*, int32_t, const ControlDataOptions*) {
  KELO_LOG(kLogError, "SendControlData, gwid not found, gwid=" << gwid);
  return kStatusNotInit;
}

int32_t KeloManager::SetRenderConfig(const int32_t* conn_fds, const int32_t*, const int32_t*, const int32_t*,
                                     int32_t num) {
  if (CheckConnFds(max_streams_, conn_fds, num) < 0) return kStatusNotInit;
  return 1;
}

int32_t KeloManager::AddExtensionRenderContent(int32_t conn_fd, int32_t, void*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                int32_t, int32_t, int32_t, int32_t) {
  return (conn_fd >= 0 && conn_fd < static_cast<int32_t>(down_pcs_.size())) ? 0 : kStatusNotInit;
}
int32_t KeloManager::ModifyExtensionRenderContent(int32_t conn_fd, int32_t, int32_t, void*, int32_t, int32_t, int32_t,
                                                   int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return (conn_fd >= 0 && conn_fd < static_cast<int32_t>(down_pcs_.size())) ? 0 : kStatusNotInit;
}
void KeloManager::DeleteExtensionRenderContent(int32_t, int32_t) {}

int32_t KeloManager::ExternAudioData(const std::string&, const void*, int32_t, int32_t, int32_t) { return 1; }

int32_t KeloManager::SendDigitalResizeDouble(const std::string& gwid, int32_t, int32_t, int32_t, int32_t, int32_t,
                                             int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  KELO_LOG(kLogError, "SendDigitalResize, conn_fd invalid, gwid=" << gwid);
  return -2;
}

int32_t KeloManager::SendDigitalResize(const std::string& gwid, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                       int32_t) {
  KELO_LOG(kLogError, "SendDigitalResize, conn_fd invalid, gwid=" << gwid);
  return -2;
}

int32_t KeloManager::UseExternalDecoder(bool on) {
  KELO_LOG(kLogInfo, "p2p UseExternalDecoder:" << on);
  use_external_decoder_ = on;
  if (up_pc_) up_pc_->UseExternalDecoder(on);
  for (quvix::IMediaEngine* engine : down_pcs_) {
    if (engine) engine->UseExternalDecoder(on);
  }
  return 1;
}

int32_t KeloManager::StartMediaPush(int32_t, const std::string&) { return 1; }
int32_t KeloManager::StopMediaPush(int32_t) { return 1; }

void KeloManager::OnSessionUpdate(const std::string& session_id, const std::string& gwid, int32_t stream_id) {
  KELO_LOG(kLogInfo, "OnSessionUpdate, sessionId=" << session_id << ", gwid=" << gwid << ", steam_id=" << stream_id);
}

std::vector<std::pair<int32_t, int32_t>> KeloManager::GetGatewayStreams(const std::string&) { return {}; }

void KeloManager::onDataChannelSendThreshold(const char* userId, unsigned int threshold, void* /*userData*/) {
  if (!userId) return;
  const std::string id(userId);
  if (id.size() < 2) return;
  const CallbackPair<DataChannelSendThresholdCallbackFn> cb = dc_send_threshold_cb;
  if (!cb.fn) return;
  const size_t cut = id.rfind('_');
  const std::string gwid = cut == std::string::npos ? id : id.substr(0, cut);
  cb.fn(cb.user_data, gwid.c_str(), threshold);
}

std::string KeloManager::GetGatewayMode(const std::string&) { return "server"; }
