// A room's RTC configuration requested from the service (envelope 19) and the reply cache it is
// answered from (envelope 20), plus the small services that go with it: the public-cloud signal
// credential, the manager's status report and the wall clock.
#include <cjson/cJSON.h>

#include <chrono>
#include <memory>

#include "base/service_defaults.h"
#include "common/sdk_logger.h"
#include "common/text_helpers.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/core/peer_message_parser.h"
#include "manager/shared/manager_json.h"
#include "outside_text.h"
#include "signal/kelo_signal_client_interface.h"
#include "signal/kmqtt_wrapper.h"

namespace {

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
    // Replies after this point answer this request; from now on the room's replies are taken.
    request_seq = rtc_reply_seq_;
    rtc_replies_.emplace(room_id, RtcReply{});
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
                      kMqttRtcConfigRequest);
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
  RtcConfigReply reply = ParseRtcConfigReply(msg);
  {
    std::lock_guard<std::mutex> lock(rtc_config_mutex_);
    // Anyone on the broker can send replies in the service's name: only the rooms this manager
    // asked for are kept, so that replies naming rooms without end cannot fill the cache.
    if (reply.has_room && rtc_replies_.count(reply.room) == 0) {
      KELO_LOG(kLogWarning, "StoreRtcConfigReply, reply for a room not asked for dropped");
      return;
    }
  }
  // The reply's lumoData carries the user signature.
  KELO_LOG(kLogInfo, "rtc config reply:" << logtext::Outside(MaskJsonMember(msg ? msg : "", "lumoData")));
  {
    std::lock_guard<std::mutex> lock(rtc_config_mutex_);
    const uint64_t seq = ++rtc_reply_seq_;
    if (!reply.has_room) {
      rtc_roomless_reply_seq_ = seq;
    } else if (reply.code == 0 && reply.has_signalings) {
      rtc_replies_[reply.room] = RtcReply{seq, 0};
      RtcRoomConfig& config = rtc_configs_[reply.room];
      config.signalings = std::move(reply.signalings);
      config.lumo_data = std::move(reply.lumo_data);
      rtc_config_status_ = kSuccess;
    } else {
      // A failure, or a success without addresses: nothing is stored and the room's waiter ends empty.
      rtc_replies_[reply.room] = RtcReply{seq, reply.code == 0 ? -1 : reply.code};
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
  return has_rtc_signal_ ? rtc_signal_ : NoUserSignature();
}

void KeloManagerInterface::ReportStatus(const char* status) {
  if (auto client = LockSignalClient()) client->ReportStatus(status);
}

int64_t KeloManagerInterface::GetSystemTimeMs() { return WallClockMs(); }

namespace {
std::string AtWindow(const std::vector<std::string>& ids, int32_t conn_fd) {
  return conn_fd >= 0 && conn_fd < static_cast<int32_t>(ids.size()) ? ids[static_cast<size_t>(conn_fd)]
                                                                    : std::string();
}
void SetAtWindow(std::vector<std::string>& ids, int32_t conn_fd, const std::string& value) {
  if (conn_fd >= 0 && conn_fd < static_cast<int32_t>(ids.size())) ids[static_cast<size_t>(conn_fd)] = value;
}
}  // namespace

std::string KeloManagerInterface::SessionId(int32_t conn_fd) const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return AtWindow(session_ids_, conn_fd);
}

bool KeloManagerInterface::UnreportedSessionId(int32_t conn_fd, std::string* session, bool* empty) const {
  static const std::string kNone;
  std::lock_guard<std::mutex> lock(session_mutex_);
  const size_t i = static_cast<size_t>(conn_fd);
  const std::string& current = conn_fd >= 0 && i < session_ids_.size() ? session_ids_[i] : kNone;
  const std::string& reported =
      conn_fd >= 0 && i < reported_session_ids_.size() ? reported_session_ids_[i] : kNone;
  *empty = current.empty();
  if (current == reported) return false;
  *session = current;
  return true;
}

void KeloManagerInterface::SetSessionId(int32_t conn_fd, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  SetAtWindow(session_ids_, conn_fd, session_id);
}

void KeloManagerInterface::SetReportedSessionId(int32_t conn_fd, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  SetAtWindow(reported_session_ids_, conn_fd, session_id);
}
