// The MQTT messages the signal client hands to the manager: peer messages from gateways
// (envelope 6), gateway data (envelope 10) and the service's RTC configuration replies
// (envelope 20). Application callbacks raised by them run on "callback_thread".
#include <string>

#include "common/base64.h"
#include "common/sdk_logger.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/core/peer_message_parser.h"
#include "outside_text.h"
#include "signal/kmqtt_wrapper.h"

namespace {

// DispatchGatewayData drops gateway data of any other type without a log line.
constexpr int kGatewayAIReport = 91;

}  // namespace

// The result tells whether the new flag is non-zero; the flag it replaces is not reported.
bool KeloManagerInterface::SetSignalFlag(int32_t flag) {
  signal_flag_.store(flag);
  return flag != 0;
}

// Sorts a message by envelope type and checks its sender before any parsing. The length arguments
// are ignored, so msg and source must end with a zero byte. A null msg or an unlisted type is
// dropped silently.
void KeloManagerInterface::OnMqttMessageCallBack(const char* msg, int /*msg_length*/, const char* source,
                                                 int /*source_length*/, int type) {
  if (!msg) return;
  const std::string from = source ? source : "";
  switch (type) {
    case kMqttPeerMessage:
    case kMqttGatewayData:
      // Only gateways this manager talks to may reach it; the broker's access lists are the real
      // guard against a device speaking for another.
      if (!IsKnownGateway(from)) {
        KELO_LOG(kLogWarning, "OnMqttMessageCallBack, message from an unknown gateway dropped, type="
                                  << type << ", source=" << logtext::Outside(from));
        return;
      }
      if (type == kMqttPeerMessage) {
        DispatchPeerMessage(msg, from);
      } else {
        DispatchGatewayData(msg, from);
      }
      return;
    case kMqttRtcConfigReply:
      // Being a known gateway is not enough here: the sender must be the service id itself before
      // a configuration is stored.
      if (from != kServiceId) {
        KELO_LOG(kLogWarning, "OnMqttMessageCallBack, rtc config reply not from the service dropped, source="
                                  << logtext::Outside(from));
        return;
      }
      StoreRtcConfigReply(msg);
      return;
    default:
      return;
  }
}

void KeloManagerInterface::DispatchPeerMessage(const char* msg, const std::string& source) {
  // The second argument only tells the parser whether a sender was given. The kind it returns
  // decides which other fields of the message are read below.
  PeerMessage message = ParsePeerMessage(msg, !source.empty());
  switch (message.kind) {
    case PeerMessage::kInvalid:
      KELO_LOG(kLogWarning, "OnMqttMessageCallBack, type null or invalid, msg=" << logtext::Outside(msg));
      return;
    case PeerMessage::kRefusedId:
      // The id itself is kept out of the log; its key, length and fault are enough to trace the
      // refusal.
      KELO_LOG(kLogWarning, "OnMqttMessageCallBack, " << message.refused_key << " of "
                                                      << message.refused_length << " bytes refused ("
                                                      << message.refused_fault
                                                      << "), source=" << logtext::Outside(source));
      return;
    case PeerMessage::kSession:
      // Runs directly on the receiving thread, unlike the permission, stats and version branches,
      // which queue a task.
      OnSessionUpdate(message.session_id, source, message.stream_id);
      KELO_LOG(kLogInfo, "Receive sessionId=" << logtext::Outside(message.session_id));
      return;
    case PeerMessage::kDiagReply:
      // The unparsed message is passed on whole. The result can be ignored because HandDiagReply
      // logs its own refusals.
      HandDiagReply(source, msg);
      return;
    case PeerMessage::kPermission: {
      const int32_t value = message.permission;
      const std::string master = message.master;
      {
        // The lookup must come before the store, or the previous state would be lost. Example: the
        // stored state is 1 and a message brings value 0 with an empty master; the old 1 triggers
        // a new request, then 0 is stored. PermissionRequest runs with this mutex held, so it must
        // not lock it again.
        std::lock_guard<std::mutex> lock(permission_mutex_);
        if (master.empty()) {
          auto it = permission_states_.find(source);
          // The gateway lost its master while this operator held permission: ask again.
          if (it != permission_states_.end() && it->second == 1) PermissionRequest(source, 1);
        }
        permission_states_[source] = value;
      }
      callback_thread_.ASync(
          [this, source, value, master] {
            // The callback is read when the task runs, so one replaced while the task was queued
            // is not called. The string pointers handed to it last only as long as this task.
            const auto cb = permission_state_cb;
            if (cb.fn) cb.fn(cb.user_data, source.c_str(), value, master.c_str());
          },
          "KeloManagerInterface::OnMqttMessageCallBack:475");
      return;
    }
    case PeerMessage::kFieldStats:
      // This branch only warns. The loop below walks the parsed list, not this count, so a large
      // number here cannot drive it too far.
      if (message.stats_items > kMaxFieldStatsItems) {
        KELO_LOG(kLogWarning, "OnMqttMessageCallBack, field stats of "
                                  << source << " hold " << message.stats_items << " items, the first "
                                  << kMaxFieldStatsItems << " are read");
      }
      // The receive thread only parses: the lines and the callbacks run as one task on "callback_thread".
      callback_thread_.ASync(
          [this, source, stats = std::move(message.stats)] {
            for (const FieldStatsItem& item : stats) {
              KELO_LOG(kLogInfo, "Receive FeildSide Stats stream_id:"
                                     << item.stream << ",fps:" << item.fps << ",bps:" << item.bps
                                     << ",rtt:" << item.rtt << ",jitter:" << item.jitter
                                     << ",lost:" << item.lost << ",encode_cost:" << item.encode_cost);
              // Read anew for each item, so a callback changed midway applies from the next item
              // on.
              const auto cb = field_side_network_state_cb;
              if (cb.fn)
                cb.fn(cb.user_data, source.c_str(), item.stream, item.fps, item.bps, item.rtt, item.jitter,
                      item.lost);
            }
          },
          "KeloManagerInterface::OnMqttMessageCallBack:515");
      return;
    case PeerMessage::kVersion: {
      const std::string version = message.version;
      // The version is the manager's own bookkeeping, so it goes to the control thread; no
      // application callback is raised here.
      control_thread_.ASync([this, source, version] { UpdateFieldVersion(source, version); },
                            "KeloManagerInterface::OnMqttMessageCallBack:530");
      return;
    }
    case PeerMessage::kIgnored:
      return;
  }
}

void KeloManagerInterface::DispatchGatewayData(const char* msg, const std::string& source) {
  GatewayData data = ParseGatewayData(msg);
  // Testing the callback here saves the decoding when nobody listens. The task tests it again, as
  // it may be cleared before the task runs.
  if (data.type != kGatewayAIReport || !report_data_cb.fn || !data.has_body) return;
  std::string decoded;
  // A body that is not valid Base64 is dropped without a log line.
  if (!Base64Decode(data.body, decoded)) return;
  callback_thread_.Post([this, source, decoded] {
    const auto cb = report_data_cb;
    if (cb.fn) cb.fn(cb.user_data, source.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()), 1);
  });
}

// Opens a request for one gateway's reply. A promise can be fulfilled only once, so each request
// gets a new one. Arming again while a request is open abandons the old promise, and its future
// then fails with a broken promise error.
std::future<std::string> KeloManagerInterface::ArmDiagReply(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  diag_reply_promise_ = std::promise<std::string>();
  diag_reply_pending_ = true;
  diag_gwid_ = gwid;
  return diag_reply_promise_.get_future();
}

// Only closes the door to late replies. The promise stays unfulfilled, so a caller still waiting
// on its future gets no value from this call.
void KeloManagerInterface::DisarmDiagReply() {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  diag_reply_pending_ = false;
}

// Fulfils the open request if the reply comes from the gateway being diagnosed. A reply from
// another gateway leaves the request open, so the right one can still arrive.
bool KeloManagerInterface::HandDiagReply(const std::string& source, const std::string& msg) {
  std::lock_guard<std::mutex> lock(diag_mutex_);
  if (!diag_reply_pending_) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, diagnosis reply without a pending request dropped");
    return false;
  }
  if (source != diag_gwid_) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, diagnosis reply from "
                              << logtext::Outside(source) << " dropped, diagnosing " << diag_gwid_);
    return false;
  }
  // Cleared under the same lock before the value is set: a duplicate reply then stops at the
  // pending check, where a second set_value would throw.
  diag_reply_pending_ = false;
  diag_reply_promise_.set_value(msg);
  diag_wake_.notify_all();
  return true;
}
