// Peer-to-peer manager: set-up of its engines and their teardown.
#include "manager/p2p/kelo_manager.h"

#include "IMediaEngine.h"
#include "remote/engine_audio_devices.h"
#include "manager/shared/window_figures.h"
#include "strova_api.h"

namespace {
// Elements that are already there keep their values; only added ones get the given value. Growing
// from 2 to 4 slots leaves slots 0 and 1 as they were, which lets set-up reuse existing engines.
template <typename T>
void SizeSlots(std::vector<T>& list, size_t n, const T& value = T()) {
  list.resize(n, value);
}
}  // namespace

// The mode name is later read back through sdk_mode_name() when a slot's disconnect is reported to
// the signal client.
KeloManager::KeloManager() { set_sdk_mode_name("p2p"); }

KeloManager::~KeloManager() {
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "begin to exit");
  RealDisconnectPeer(nullptr, 0);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "successs disconnec,  destroy RTCP2PManage");
  // The engines go before the storagers, windows and gateway bindings, because their callbacks use
  // all of these.
  DestroyEngines();
  {
    std::lock_guard<std::mutex> lock(storager_mutex_);
    record_storagers_.clear();
    push_storagers_.clear();
  }
  windows_.clear();
  {
    std::lock_guard<std::mutex> lock(gateway_mutex_);
    gateway_connections_.clear();
  }
  KELO_LOG_OWN(kLogInfo, "KeloManager::~KeloManager, MediaRegisterLogFunc nullptr");
  // Comes after the engines are destroyed, so that a registered log function can still receive
  // what they log on their way out.
  MediaRegisterLogFunc(nullptr, nullptr);
  // Queued tasks use this object's members by plain pointer: none may run once they start to go.
  control_thread_.Stop();
  callback_thread_.Stop();
}

// Takes the destructor's first steps early. When the destructor runs later, DestroyEngines finds
// no engine left and returns at once.
int32_t KeloManager::Destroy() {
  RealDisconnectPeer(nullptr, 0);
  DestroyEngines();
  return KeloManagerInterface::Destroy();
}

void KeloManager::DestroyEngines() {
  if (!up_pc_ && down_pcs_.empty()) return;  // gone already (Destroy ran before the destructor)
  if (up_pc_) {
    DestroyStrovaEngine(up_pc_);
    up_pc_ = nullptr;
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "success destroy downPcs inside");
  }
  // The loop variable is a reference to the pointer, so the list's own element becomes null.
  // Elements can be null already when set-up stopped halfway through the slots.
  for (quvix::IMediaEngine*& engine : down_pcs_) {
    if (engine) DestroyStrovaEngine(engine);
    engine = nullptr;
  }
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "success destroy downPcs");
  // An empty list together with a null up_pc_ is what the check at the top takes as already
  // destroyed.
  down_pcs_.clear();
}

// Both bounds are needed: ValidSlot compares with max_streams_, while the list has a size of its
// own. A slot outside either gives -1, which is none of the states 0, 1 and 2.
int32_t KeloManager::slot_state(int32_t conn_fd) const {
  return ValidSlot(conn_fd) && static_cast<size_t>(conn_fd) < window_states_.size()
             ? LoadFigure(window_states_[static_cast<size_t>(conn_fd)])
             : -1;
}

// Gives 0 outside the slots, so a caller cannot tell such a slot from one whose offset is 0.
int64_t KeloManager::slot_latency_offset(int32_t conn_fd) const {
  return ValidSlot(conn_fd) && static_cast<size_t>(conn_fd) < latency_offset_.size()
             ? LoadFigure(latency_offset_[static_cast<size_t>(conn_fd)])
             : 0;
}

namespace {

// This mode always sends the operator's audio (microphone, or the application's with
// "audio_external") and always plays the gateway's through one slot's engine: the two audio switches
// of server mode change nothing here, and a configuration that names them hears so once.
void WarnUnappliedAudioSwitches(const InitConfig& config) {
  std::string names;
  if (config.audio_enable_given) names = "\"audio_enable\"";
  // The separator is added only after a first name: both switches give "audio_enable",
  // "audio_receive", and the second alone stands without a comma.
  if (config.audio_receive_given) names += std::string(names.empty() ? "" : ", ") + "\"audio_receive\"";
  if (names.empty()) return;
  KELO_LOG_TAG_OWN(kLogWarning, LogTag::kInit,
                   "peer-to-peer mode does not apply "
                       << names
                       << " (server mode only): the operator's audio is always sent and the gateway's "
                       << "always played");
}

}  // namespace

int32_t KeloManager::InitJson(const char* device_id, const InitConfig& config) {
  const int32_t rc = KeloManagerInterface::InitJson(device_id, config);
  if (rc < 0) return rc;
  WarnUnappliedAudioSwitches(config);
  // A repeated call still goes through the common initialisation and the warning above, but leaves
  // the existing engines and gateway bindings alone.
  if (initialized_) return KELO_OK;
  std::lock_guard<std::mutex> lock(init_mutex_);
  {
    std::lock_guard<std::mutex> gateways(gateway_mutex_);
    gateway_connections_.clear();
  }
  // Emptied first, so that another attempt after a failed one does not list the servers twice.
  ice_servers_.clear();
  for (const TurnServer& turn : config.turn)
    ice_servers_.push_back({turn.url, turn.username, turn.credential});
  extern_ip_ = config.extern_ip;
  // Success is 1 here and becomes KELO_OK below. On failure initialized_ stays false, so a later
  // InitJson tries the set-up again.
  const int32_t created = CreateP2PManager();
  if (created < 0) return created;
  ReportStatus("ready");
  initialized_ = true;
  return KELO_OK;
}

int32_t KeloManager::CreateP2PManager() {
  if (rtc_server_ip_cfg_.empty()) {
    KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "rtc_server_ip or rtc_server_port is empty!");
    return KELO_ERR_BAD_CONFIG;
  }
  // The first character alone decides: a digit from 1 to 9 gives http, as for a numeric address,
  // and everything else gives https. Port 0 means that no port is added to the URL.
  const char first = rtc_server_ip_cfg_[0];
  rtc_server_url_ = (first >= '1' && first <= '9') ? "http://" : "https://";
  rtc_server_url_ += rtc_server_ip_cfg_;
  if (rtc_server_port_cfg_ != 0) rtc_server_url_ += ":" + std::to_string(rtc_server_port_cfg_);

  std::vector<IceServerConfig> ice;
  for (const IceServerEntry& entry : ice_servers_) {
    // These entries borrow the text of ice_servers_, so that list must not change until the last
    // SetIceServers call below.
    ice.push_back({entry.url.c_str(), entry.username.c_str(), entry.credential.c_str()});
  }
  const int ice_count = static_cast<int>(ice.size());
  const IceServerConfig* ice_data = ice.empty() ? nullptr : ice.data();

  if (up_pc_) {
    KELO_LOG_OWN(kLogInfo, "CreateP2PManager, destroy exits up_pc");
    DestroyStrovaEngine(up_pc_);
    up_pc_ = nullptr;
  }
  ApplyFecRates(config_, "p2p");
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "p2p userId: " << config_.device_id << " media trans mode:" << config_.media_trans_mode
                                  << ", dc tans:" << config_.dc_double_trans_enable);
  up_pc_ = engine_factory_(config_.dc_double_trans_enable != 0, config_.media_trans_mode);
  if (!up_pc_) {
    KELO_LOG_OWN(kLogError, "CreateP2PManager, the sending engine cannot be made");
    // Takes down receiving engines left from an earlier set-up too, so a failure leaves no engine
    // behind.
    DestroyEngines();
    return KELO_ERR_BAD_CONFIG;
  }
  up_pc_->SetIceServers(ice_data, ice_count);
  up_pc_->UseExternalDecoder(use_external_decoder_);
  if (!extern_ip_.empty()) up_pc_->SetExternalCandidateAddr(extern_ip_.c_str(), 0);
  userId_ = self_id_;

  // A negative count becomes 0 before the cast; -1 cast directly would turn into a huge size.
  const size_t n = static_cast<size_t>(max_streams_ > 0 ? max_streams_ : 0);
  // Engines of slots beyond the new count go before the list shrinks.
  for (size_t i = n; i < down_pcs_.size(); ++i) {
    if (down_pcs_[i]) DestroyStrovaEngine(down_pcs_[i]);
  }
  SizeSlots(down_pcs_, n, static_cast<quvix::IMediaEngine*>(nullptr));
  SizeSlots(windows_, n, static_cast<void*>(nullptr));
  SizeSlots(slot_routes_, n);
  for (std::vector<int64_t>* list :
       {&latency_offset_, &offset_manner1_, &offset_manner2_, &peer_time_offset_, &echo_time_offset_,
        &capture_offset_, &latency_calc_time_, &latency_detect_interval_, &latency_detect_time_,
        &videotime_report_time_, &gateway_index_, &last_gateway_index_, &index_offset_}) {
    SizeSlots(*list, n, int64_t{0});
  }
  SizeSlots(room_ids_, n);
  SizeSlots(user_ids_, n);
  SizeSlots(signals_, n);
  // SizeSlots fills only added elements, so these two loops write every slot, including those kept
  // from an earlier set-up.
  for (int64_t& v : latency_detect_interval_) v = 500;
  for (int64_t& v : echo_time_offset_) v = 1234567890;
  {
    std::lock_guard<std::mutex> lock(storager_mutex_);
    record_storagers_.clear();
    push_storagers_.clear();
    // Without a configured path the list stays empty rather than holding n null entries, so code
    // that indexes it by slot has to check its size first.
    if (!file_path_cfg_.empty()) record_storagers_.resize(n);
    if (!push_path_cfg_.empty()) push_storagers_.resize(n);
    for (auto& storager : record_storagers_) storager = std::make_unique<MediaStorager>();
    for (auto& storager : push_storagers_) storager = std::make_unique<MediaStorager>();
  }

  // The microphone is chosen before the channel is made, which opens it once it is sent.
  ChooseEngineAudioDevices(up_pc_, "", config_.audio_record, &config_device_warnings_);
  up_pc_->CreateLocalMediaChannel("track_audio0", kMediaChannelAudio, config_.audio_external != 0, 0);
  for (size_t i = 0; i < n; ++i) {
    // With the own id "op", slot 2 becomes "op_2". Splitting that at the last "_" gives "op"
    // again, which is how IsOwnId recognises the slot users.
    user_ids_[i] = self_id_ + "_" + std::to_string(i);
    // An engine that survived the resize is kept and configured again; only empty slots get a new
    // one.
    if (!down_pcs_[i]) down_pcs_[i] = engine_factory_(0, 0);
    quvix::IMediaEngine* engine = down_pcs_[i];
    if (!engine) {
      KELO_LOG_OWN(kLogError, "CreateP2PManager, the engine of slot " << i << " cannot be made");
      DestroyEngines();
      return KELO_ERR_BAD_CONFIG;
    }
    const int mode = play_mode_cfg_ == 1 ? 3 : 1;
    engine->SetReceiveMode(userId_.c_str(), mode);
    if (!extern_ip_.empty()) engine->SetExternalCandidateAddr(extern_ip_.c_str(), 0);
    engine->SetIceServers(ice_data, ice_count);
    // The address of the slot's element is its engine's identity: SlotOfEngine compares it and
    // onMediaEngineState writes through it. signal_states_ must therefore not reallocate while an
    // engine is registered.
    engine->RegisterMediaObserver(this, &signal_states_[i]);
    engine->UseExternalDecoder(use_external_decoder_);
    ChooseEngineAudioDevices(engine, config_.audio_play, "", &config_device_warnings_);
  }
  return 1;
}
