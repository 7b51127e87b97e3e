// The MQTT messages the signal client hands to the manager: peer messages from gateways
// (envelope 6), gateway data (envelope 10) and the service's RTC configuration replies
// (envelope 20). Application callbacks raised by them run on "callback_thread".
#include <cjson/cJSON.h>

#include <climits>
#include <memory>

#include "common/base64.h"
#include "common/sdk_logger.h"
#include "manager/kelo_manager_interface.h"
#include "manager/manager_json.h"

namespace {

constexpr int kEnvelopePeerMessage = 6;
constexpr int kEnvelopeGatewayData = 10;
constexpr int kEnvelopeRtcConfigReply = 20;
constexpr int kGatewayAIReport = 91;
constexpr char kServiceId[] = "server";

int32_t NumberOr(const cJSON* object, const char* key, int32_t fallback) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsNumber(item) ? item->valueint : fallback;
}

}  // namespace

bool KeloManagerInterface::SetSignalFlag(int32_t flag) {
  signal_flag_.store(flag);
  return flag != 0;
}

void KeloManagerInterface::OnMqttMessageCallBack(const char* msg, int /*msg_length*/, const char* source,
                                                 int /*source_length*/, int type) {
  if (!msg) return;
  const std::string from = source ? source : "";
  switch (type) {
    case kEnvelopePeerMessage:
    case kEnvelopeGatewayData:
      // Only gateways this manager talks to may reach it; the broker's access lists are the real
      // guard against a device speaking for another.
      if (!IsKnownGateway(from)) {
        KELO_LOG(kLogWarning, "OnMqttMessageCallBack, message from an unknown gateway dropped, type="
                                  << type << ", source=" << from);
        return;
      }
      if (type == kEnvelopePeerMessage) {
        DispatchPeerMessage(msg, from);
      } else {
        DispatchGatewayData(msg, from);
      }
      return;
    case kEnvelopeRtcConfigReply:
      if (from != kServiceId) {
        KELO_LOG(kLogWarning, "OnMqttMessageCallBack, rtc config reply not from the service dropped, source=" << from);
        return;
      }
      StoreRtcConfigReply(msg);
      return;
    default:
      return;
  }
}

void KeloManagerInterface::DispatchPeerMessage(const char* msg, const std::string& source) {
  ManagerJson root(cJSON_Parse(msg));
  const cJSON* type_item = root ? cJSON_GetObjectItem(root.get(), "type") : nullptr;
  if (!cJSON_IsNumber(type_item)) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, type null or invalid, msg=" << msg);
    return;
  }
  switch (type_item->valueint) {
    case 2: {  // session of a gateway stream
      const cJSON* session = cJSON_GetObjectItem(root.get(), "sessionId");
      const cJSON* stream = cJSON_GetObjectItem(root.get(), "streamId");
      if (!cJSON_IsString(session) || !stream || source.empty()) return;
      const int32_t stream_id = cJSON_IsNumber(stream) ? stream->valueint : 0;
      OnSessionUpdate(session->valuestring, source, stream_id);
      KELO_LOG(kLogInfo, "Receive sessionId=" << session->valuestring);
      return;
    }
    case 3:  // diagnosis reply
      HandDiagReply(source, msg);
      return;
    case 4: {  // permission state
      const cJSON* permission = cJSON_GetObjectItem(root.get(), "permission");
      const cJSON* master = cJSON_GetObjectItem(root.get(), "master");
      if (!cJSON_IsNumber(permission) || !cJSON_IsString(master) || source.empty()) return;
      const int32_t value = permission->valueint;
      const std::string master_text = master->valuestring;
      {
        std::lock_guard<std::mutex> lock(permission_mutex_);
        if (master_text.empty()) {
          auto it = permission_states_.find(source);
          // The gateway lost its master while this operator held permission: ask again.
          if (it != permission_states_.end() && it->second == 1) PermissionRequest(source, 1);
        }
        permission_states_[source] = value;
      }
      callback_thread_.ASync(
          [this, source, value, master_text] {
            const auto cb = permission_state_cb;
            if (cb.fn) cb.fn(cb.user_data, source.c_str(), value, master_text.c_str());
          },
          "KeloManagerInterface::OnMqttMessageCallBack:475");
      return;
    }
    case 6: {  // field-side network statistics
      const cJSON* stats = cJSON_GetObjectItem(root.get(), "stats");
      if (!cJSON_IsArray(stats) || cJSON_GetArraySize(stats) < 1) return;
      const cJSON* item = nullptr;
      cJSON_ArrayForEach(item, stats) {
        const cJSON* stream = cJSON_GetObjectItem(item, "stream");
        if (!cJSON_IsNumber(stream)) continue;
        const int32_t stream_id = stream->valueint;
        const int32_t fps = NumberOr(item, "fps", INT_MAX);
        const int32_t bps = NumberOr(item, "bps", INT_MAX);
        const int32_t rtt = NumberOr(item, "rtt", INT_MAX);
        const int32_t jitter = NumberOr(item, "jitter", INT_MAX);
        const int32_t lost = NumberOr(item, "lost", INT_MAX);
        const int32_t encode_cost = NumberOr(item, "encode_cost", INT_MAX);
        KELO_LOG(kLogInfo, "Receive FeildSide Stats stream_id:" << stream_id << ",fps:" << fps << ",bps:" << bps
                                                                << ",rtt:" << rtt << ",jitter:" << jitter
                                                                << ",lost:" << lost << ",encode_cost:" << encode_cost);
        callback_thread_.ASync(
            [this, source, stream_id, fps, bps, rtt, jitter, lost] {
              const auto cb = field_side_network_state_cb;
              if (cb.fn) cb.fn(cb.user_data, source.c_str(), stream_id, fps, bps, rtt, jitter, lost);
            },
            "KeloManagerInterface::OnMqttMessageCallBack:515");
      }
      return;
    }
    case 9: {  // the gateway's version
      const cJSON* version = cJSON_GetObjectItem(root.get(), "version");
      if (!cJSON_IsString(version) || source.empty()) return;
      const std::string text = version->valuestring;
      control_thread_.ASync([this, source, text] { UpdateFieldVersion(source, text); },
                            "KeloManagerInterface::OnMqttMessageCallBack:530");
      return;
    }
    default:
      return;
  }
}

void KeloManagerInterface::DispatchGatewayData(const char* msg, const std::string& source) {
  ManagerJson root(cJSON_Parse(msg));
  if (!root || NumberOr(root.get(), "type", -1) != kGatewayAIReport || !report_data_cb.fn) return;
  const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
  if (!cJSON_IsString(body)) return;
  std::string decoded;
  if (!Base64Decode(body->valuestring, decoded)) return;
  callback_thread_.Post([this, source, decoded] {
    const auto cb = report_data_cb;
    if (cb.fn) cb.fn(cb.user_data, source.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()), 1);
  });
}

std::future<std::string> KeloManagerInterface::ArmDiagReply(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  diag_reply_promise_ = std::promise<std::string>();
  diag_reply_pending_ = true;
  diag_gwid_ = gwid;
  return diag_reply_promise_.get_future();
}

void KeloManagerInterface::DisarmDiagReply() {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  diag_reply_pending_ = false;
}

bool KeloManagerInterface::HandDiagReply(const std::string& source, const std::string& msg) {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  if (!diag_reply_pending_) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, diagnosis reply without a pending request dropped");
    return false;
  }
  if (source != diag_gwid_) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, diagnosis reply from " << source << " dropped, diagnosing "
                                                                         << diag_gwid_);
    return false;
  }
  diag_reply_pending_ = false;
  diag_reply_promise_.set_value(msg);
  return true;
}
