// A room's RTC configuration requested from the service (envelope 19) and the reply cache it is
// answered from (envelope 20), plus the small services that go with it: the public-cloud signal
// credential, the manager's status report and the wall clock.
#include <cjson/cJSON.h>

#include <chrono>
#include <memory>

#include "common/sdk_logger.h"
#include "manager/kelo_manager_interface.h"
#include "manager/manager_json.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

constexpr int kEnvelopeRtcConfigRequest = 19;
constexpr char kServiceId[] = "server";
constexpr auto kRtcConfigWait = std::chrono::seconds(5);

}  // namespace

RtcRoomConfig KeloManagerInterface::GetRtcConfig(const std::string& room_id, RtcConfigStatus* status) {
  RtcConfigStatus ignored = kDefault;
  if (!status) status = &ignored;
  uint64_t request_seq = 0;
  {
    std::lock_guard<std::mutex> lock(rtc_config_mutex_);
    if (rtc_config_status_ == kInterrupt) {
      *status = kInterrupt;
      return RtcRoomConfig();
    }
    rtc_config_status_ = kDefault;
    auto cached = rtc_configs_.find(room_id);
    if (cached != rtc_configs_.end() && !cached->second.signalings.empty()) {
      *status = kSuccess;
      return cached->second;
    }
    // Replies after this point answer this request.
    request_seq = rtc_reply_seq_;
  }

  ManagerJson request(cJSON_CreateObject());
  cJSON_AddStringToObject(request.get(), "roomID", room_id.c_str());
  KELO_LOG(kLogWarning, "GetRtcConfig roomId:" << room_id);
  auto client = LockSignalClient();
  if (!client) {
    KELO_LOG(kLogError, "GetRtcConfig signal is destory roomid:" << room_id);
    std::lock_guard<std::mutex> lock(rtc_config_mutex_);
    *status = static_cast<RtcConfigStatus>(rtc_config_status_);
    return RtcRoomConfig();
  }
  const std::string printed = PrintedJson(request);
  client->SendMessage(printed.c_str(), static_cast<int>(printed.size()), kServiceId, self_id_.c_str(),
                      kEnvelopeRtcConfigRequest);
  client.reset();

  std::unique_lock<std::mutex> lock(rtc_config_mutex_);
  // This room's outcome: an interruption, a reply naming this room, or a reply naming none.
  auto decided = [&] {
    if (rtc_config_status_ == kInterrupt) return true;
    if (rtc_roomless_reply_seq_ > request_seq) return true;
    auto reply = rtc_replies_.find(room_id);
    return reply != rtc_replies_.end() && reply->second.seq > request_seq;
  };
  KELO_LOG(kLogError, "GetRtcConfig rtc_config_cond wait for:" << room_id);
  const bool ended = rtc_config_cond_.wait_for(lock, kRtcConfigWait, decided);
  KELO_LOG(kLogError, "GetRtcConfig rtc_config_cond over:" << room_id);
  if (rtc_config_status_ == kInterrupt) {
    *status = kInterrupt;
    return RtcRoomConfig();
  }
  if (!ended) {
    KELO_LOG(kLogError, "GetRtcConfig timeout roomid:" << room_id);
    rtc_config_status_ = kTimeout;
    *status = kTimeout;
    return RtcRoomConfig();
  }
  auto reply = rtc_replies_.find(room_id);
  auto stored = rtc_configs_.find(room_id);
  if (reply != rtc_replies_.end() && reply->second.seq > request_seq && reply->second.code == 0 &&
      stored != rtc_configs_.end()) {
    *status = kSuccess;
    return stored->second;
  }
  *status = kDefault;
  return RtcRoomConfig();
}

void KeloManagerInterface::StoreRtcConfigReply(const char* msg) {
  KELO_LOG(kLogInfo, "rtc config reply:" << msg);
  {
    ManagerJson root(cJSON_Parse(msg));
    const cJSON* room = root ? cJSON_GetObjectItem(root.get(), "roomId") : nullptr;
    const cJSON* code = root ? cJSON_GetObjectItem(root.get(), "code") : nullptr;
    const cJSON* signalings = root ? cJSON_GetObjectItem(root.get(), "signalings") : nullptr;
    const cJSON* lumo = root ? cJSON_GetObjectItem(root.get(), "lumoData") : nullptr;
    const int32_t code_value = cJSON_IsNumber(code) ? code->valueint : -1;
    std::lock_guard<std::mutex> lock(rtc_config_mutex_);
    const uint64_t seq = ++rtc_reply_seq_;
    if (!cJSON_IsString(room)) {
      rtc_roomless_reply_seq_ = seq;
    } else {
      rtc_replies_[room->valuestring] = RtcReply{seq, code_value};
      if (code_value == 0 && cJSON_IsArray(signalings)) {
        RtcRoomConfig config;
        if (cJSON_IsString(lumo)) config.lumo_data = lumo->valuestring;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, signalings) {
          if (cJSON_IsString(item)) config.signalings.emplace_back(item->valuestring);
        }
        rtc_config_status_ = kSuccess;
        rtc_configs_[room->valuestring] = std::move(config);
      } else if (code_value == 0) {
        // A success without addresses stores nothing: the waiter finds no entry.
        rtc_replies_[room->valuestring].code = -1;
      }
    }
  }
  rtc_config_cond_.notify_all();
}

void KeloManagerInterface::SetRtcConfigDefault() {
  std::lock_guard<std::mutex> lock(rtc_config_mutex_);
  KELO_LOG(kLogError, "GetRtcConfig rtc_config_status kDefault");
  rtc_config_status_ = kDefault;
  rtc_configs_.clear();
}

int32_t KeloManagerInterface::SetRtcConfigInterrupted(const int32_t* /*window_fds*/, int32_t /*num*/) {
  std::lock_guard<std::mutex> lock(rtc_config_mutex_);
  KELO_LOG(kLogError, "GetRtcConfig rtc_config_status kInterrupt");
  rtc_config_status_ = kInterrupt;
  rtc_config_cond_.notify_all();
  return 1;
}

std::string KeloManagerInterface::GetRtcSignal() const {
  return has_rtc_signal_ ? rtc_signal_ : std::string("NONE_SIG");
}

void KeloManagerInterface::ReportStatus(const char* status) {
  if (auto client = LockSignalClient()) client->ReportStatus(status);
}

int64_t KeloManagerInterface::GetSystemTimeMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
