// KeloSignalClient: incoming messages (registration reply, gateway list and information, kick-out,
// everything else to the session manager), the gateway queries and the plain send.
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock_helpers.h"
#include "common/outside_json.h"
#include "common/sdk_logger.h"
#include "outside_text.h"
#include "signal/kelo_signal_client.h"
#include "signal/kmqtt_wrapper.h"
#include "signal/signal_report_texts.h"

namespace {

constexpr int kDefaultReportInterval = 60;
constexpr int kDefaultMonitorInterval = 2;
// The longest interval a registration reply may set: one day. The states report multiplies the
// monitor interval by its sample count, and the report timer runs at the report interval.
constexpr int kMaxIntervalSeconds = 86400;

// A positive integer interval of at most one day from the registration reply; the default when the
// key is absent, and (with a warning) when its value is not a number, not above 0 or above the
// maximum, since the session manager divides by these intervals and multiplies by them.
int ReadInterval(const cJSON* root, const char* key, int fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (!item) return fallback;
  if (cJSON_IsNumber(item) && item->valueint > 0 && item->valuedouble <= kMaxIntervalSeconds)
    return item->valueint;
  char* printed = cJSON_PrintUnformatted(item);
  KELO_LOG(kLogWarning, "registration reply " << key << " " << logtext::Outside(printed ? printed : "?")
                                              << " is not a positive number up to " << kMaxIntervalSeconds
                                              << ", keep " << fallback);
  cJSON_free(printed);
  return fallback;
}

// "timestamp" as an unsigned 32-bit number of seconds (0 when absent or not a number).
int64_t ReadServiceSeconds(const cJSON* root) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, "timestamp");
  if (!cJSON_IsNumber(item)) return 0;
  const double value = item->valuedouble;
  const int64_t whole = (value > -9.0e18 && value < 9.0e18) ? static_cast<int64_t>(value) : item->valueint;
  return static_cast<int64_t>(static_cast<uint32_t>(whole));
}

}  // namespace

void KeloSignalClient::OnMqttMessage(void* user, const char* msg, int msg_length, const char* source,
                                     int source_length, int type) {
  auto* self = static_cast<KeloSignalClient*>(user);
  if (!self) return;
  const std::string body =
      (msg && msg_length > 0) ? std::string(msg, static_cast<std::size_t>(msg_length)) : "";
  const std::string from =
      (source && source_length > 0) ? std::string(source, static_cast<std::size_t>(source_length)) : "";
  switch (type) {
    case kMqttRegistrationReply:
    case kMqttGatewayList:
    case kMqttGatewayInfoReply:
      // Only the service answers these; anyone else could forge registration or gateway data.
      if (from != kServiceId) {
        KELO_LOG(kLogWarning, "drop msg type " << type << " from " << logtext::Outside(from) << ", only "
                                               << kServiceId << " may send it");
        return;
      }
      if (type == kMqttRegistrationReply) {
        self->HandleRegistrationReply(body);
      } else if (type == kMqttGatewayList) {
        self->HandleGatewayList(from, body);
      } else {
        self->HandleGatewayInfo(from, body);
      }
      return;
    case kMqttKickOut:
      // A kick-out ends the session, so it too is taken only from the service.
      if (from != kServiceId) {
        KELO_LOG(kLogWarning, "drop msg type " << type << " from " << logtext::Outside(from) << ", only "
                                               << kServiceId << " may send it");
        return;
      }
      self->RaiseState(kSignalKickedOut, source_length, source);
      self->kicked_out_.store(true);
      break;
    default:
      break;
  }
  self->Forward(msg, msg_length, source, source_length, type);
}

void KeloSignalClient::HandleRegistrationReply(const std::string& body) {
  if (!body.empty()) {
    cJSON* root =
        ParseOutsideJson(body.c_str(), "registration reply");  // a body that is not JSON has none of the keys
    const int report = ReadInterval(root, "report_interval", kDefaultReportInterval);
    const int monitor = ReadInterval(root, "monitor_interval", kDefaultMonitorInterval);
    const int64_t fix = ReadServiceSeconds(root) - GetSteadyTimeMs() / 1000;
    cJSON_Delete(root);
    report_interval_.store(report);
    monitor_interval_.store(monitor);
    report_fix_time_.store(fix);
    KELO_LOG(kLogInfo, "KELO_REGISTRATION_REPLY report_interval" << report << "monitor_interval " << monitor
                                                                 << "report_fix_time" << fix);
  }
  std::lock_guard<std::mutex> lock(registration_mutex_);
  registered_ = true;
  registration_cond_.notify_all();
}

void KeloSignalClient::HandleGatewayList(const std::string& source, const std::string& body) {
  KELO_LOG(kLogInfo, "receive msg from peer " << source << "\n msg : " << logtext::Outside(body));
  std::lock_guard<std::mutex> lock(gw_list_mutex_);
  gw_list_ = body;
  gw_list_arrived_ = true;
  gw_list_cond_.notify_all();
}

void KeloSignalClient::HandleGatewayInfo(const std::string& source, const std::string& body) {
  if (!body.empty()) {
    std::lock_guard<std::mutex> lock(gw_info_mutex_);
    gw_info_reply_ = body;
    gw_info_cond_.notify_all();
  }
  KELO_LOG(kLogInfo, "receive msg gateway version " << source << "\n msg : " << logtext::Outside(body));
}

void KeloSignalClient::Forward(const char* msg, int msg_length, const char* source, int source_length,
                               int type) {
  std::shared_ptr<KeloSignalClientCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = callback_.lock();
  }
  if (callback) callback->OnMqttMessageCallBack(msg, msg_length, source, source_length, type);
}

int KeloSignalClient::SendMessage(const char* msg, int length, const char* target, const char* source,
                                  int type) {
  if (type == kMqttReport && !SdkLogger::Instance().report_upload()) return -99;
  return KMQTT_sendMessage(msg, length, target, source, type);
}

std::string KeloSignalClient::GetGwList() {
  if (!connected_.load()) {
    KELO_LOG(kLogError, "GetGwList failed because mqtt connect failed");
    return "";
  }
  std::string list;
  {
    std::unique_lock<std::mutex> lock(gw_list_mutex_);
    gw_list_arrived_ = false;  // a list that came after an earlier query's time-out is not this answer
    KMQTT_requestGwList(device_id_.c_str());
    if (mqtt_timeout_ms_ > 0) {
      gw_list_cond_.wait_for(lock, std::chrono::milliseconds(mqtt_timeout_ms_),
                             [this] { return gw_list_arrived_; });
    }
    if (!gw_list_arrived_) {
      gw_list_.clear();
      return "";
    }
    gw_list_arrived_ = false;
    list = gw_list_;
  }
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "GetGwList " << list);
  return list;
}

std::string KeloSignalClient::GetLocalGwList() {
  std::lock_guard<std::mutex> lock(gw_list_mutex_);
  return gw_list_;
}

std::string KeloSignalClient::QueryGatewayInfo(const std::string& gwid, bool* timed_out) {
  cJSON* request = cJSON_CreateObject();
  cJSON_AddStringToObject(request, "DeviceID", gwid.c_str());
  cJSON_AddStringToObject(request, "DeviceType", "gateway");
  char* printed = cJSON_Print(request);
  cJSON_Delete(request);
  const std::string text = printed ? printed : "";
  cJSON_free(printed);

  std::unique_lock<std::mutex> lock(gw_info_mutex_);
  gw_info_reply_.clear();  // a reply that came after an earlier query's time-out is not this answer
  SendMessage(text.c_str(), static_cast<int>(text.size()), kServiceId, device_id_.c_str(),
              kMqttGatewayInfoRequest);
  if (mqtt_timeout_ms_ > 0) {
    gw_info_cond_.wait_for(lock, std::chrono::milliseconds(mqtt_timeout_ms_),
                           [this] { return !gw_info_reply_.empty(); });
  }
  *timed_out = gw_info_reply_.empty();
  std::string reply;
  reply.swap(gw_info_reply_);
  return reply;
}

std::string KeloSignalClient::GetGwInfo(const std::string& gwid) {
  if (!connected_.load()) {
    KELO_LOG(kLogError, "GetGwInfo failed because mqtt connect failed");
    return "";
  }
  bool timed_out = false;
  const std::string reply = QueryGatewayInfo(gwid, &timed_out);
  if (reply.empty()) {
    if (timed_out) KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "wait for version info timeout");
    return "";
  }
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "GetGwInfo " << logtext::Outside(reply));
  return BuildGatewayInfo(reply);
}

std::string KeloSignalClient::GetGwVersion(const std::string& gwid) {
  if (!connected_.load()) {
    KELO_LOG(kLogError, "GetGwVersion failed because mqtt connect failed");
    return "";
  }
  bool timed_out = false;
  const std::string reply = QueryGatewayInfo(gwid, &timed_out);
  if (reply.empty()) return "";
  KELO_LOG_TAG(kLogInfo, LogTag::kSignal, "GetGwInfo " << logtext::Outside(reply));
  return GatewayVersionFromReply(reply);
}

int KeloSignalClient::GetReportInterval() { return report_interval_.load(); }

int KeloSignalClient::GetMonitorInterval() { return monitor_interval_.load(); }
