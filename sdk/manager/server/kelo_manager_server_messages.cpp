// Server-mode manager: gateway messages on the three carriers (data channel, room signalling,
// MQTT envelope 10), their dispatch by inner type, the two report callbacks, and the sends the
// application drives: control data, the digital-zoom rectangle and the operator's audio.
#include <cstring>

#include "common/base64.h"
#include "common/outside_json.h"
#include "common/sdk_logger.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/manager_json.h"
#include "outside_ids.h"
#include "outside_text.h"

namespace {
constexpr size_t kDataChannelLimit = 1000;  // bytes of a data-channel message with its terminating zero

// The received bytes as text, up to a terminating zero the sender may have included.
std::string MessageText(const char* data, int32_t length) {
  if (!data || length <= 0) return std::string();
  return std::string(data, strnlen(data, static_cast<size_t>(length)));
}

ManagerJson ParseMessage(const std::string& text) {
  return ManagerJson(ParseOutsideJson(text.data(), text.size(), "gateway message"));
}

int32_t WithZero(const std::string& text) { return static_cast<int32_t>(text.size() + 1); }

}  // namespace

int32_t KeloManagerServer::rtcOnCustomDataFromDataChannel(const std::string& gwid, const char* data,
                                                          int32_t length, bool reliable) {
  const std::string text = MessageText(data, length);
  ManagerJson parsed = ParseMessage(text);
  const cJSON* type = JsonItem(parsed.get(), "type");
  if (!cJSON_IsNumber(type)) {
    KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, error with msg="
                              << logtext::Outside(text) << ", gwid=" << gwid << ", len=" << length
                              << ", reliable=" << reliable);
    return 0;
  }
  // A relaying gateway may speak for another: its "src" names the sender.
  const cJSON* src = JsonItem(parsed.get(), "src");
  const std::string sender = cJSON_IsString(src) && src->valuestring ? src->valuestring : gwid;
  if (const char* fault = logtext::PeerIdFault(sender)) {
    KELO_LOG(kLogWarning, "onCustomDataFromDataChannel, src of " << sender.size() << " bytes refused ("
                                                                 << fault << "), gwid=" << gwid);
    return 0;
  }
  const cJSON* index = JsonItem(parsed.get(), "index");
  const int32_t conn_fd = cJSON_IsNumber(index) ? registry_.GetConnFd(sender, index->valueint) : -1;
  OnMessageHandler(sender, text, parsed.get(), conn_fd, type->valueint, kCarrierDataChannel, reliable);
  return 0;
}

int32_t KeloManagerServer::rtcOnCustomDataFromSignal(const std::string& gwid, const char* data,
                                                     int32_t length) {
  const std::string text = MessageText(data, length);
  ManagerJson parsed = ParseMessage(text);
  const cJSON* type = JsonItem(parsed.get(), "type");
  const cJSON* report = JsonItem(parsed.get(), "report");
  if (!cJSON_IsNumber(type) || type->valueint != 2 || !cJSON_IsNumber(report)) {
    KELO_LOG(kLogWarning, "onCustomDataFromSignal, type null or invalid, "
                              << ", gwid=" << gwid << ", msg=" << logtext::Outside(text));
    return 0;
  }
  const cJSON* index = JsonItem(parsed.get(), "index");
  const int32_t conn_fd = cJSON_IsNumber(index) ? registry_.GetConnFd(gwid, index->valueint) : -1;
  OnMessageHandler(gwid, text, parsed.get(), conn_fd, report->valueint, kCarrierSignal, false);
  return 0;
}

void KeloManagerServer::OnMqttMessageCallBack(const char* msg, int msg_length, const char* source,
                                              int source_length, int type) {
  if (type != kEnvelopeGatewayData) {
    KeloManagerInterface::OnMqttMessageCallBack(msg, msg_length, source, source_length, type);
    return;
  }
  const std::string sender = source && source_length > 0 ? MessageText(source, source_length) : std::string();
  // The envelope's source is taken as the gateway only for gateways this manager talks to.
  if (!IsKnownGateway(sender)) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, message from an unknown gateway dropped, type="
                              << type << ", source=" << sender);
    return;
  }
  const std::string text = MessageText(msg, msg_length);
  ManagerJson parsed = ParseMessage(text);
  const cJSON* inner = JsonItem(parsed.get(), "type");
  if (!cJSON_IsNumber(inner)) {
    KELO_LOG(kLogWarning, "OnMqttMessageCallBack, type null or invalid"
                              << ", room_id=" << sender << ", msg=" << logtext::Outside(text));
    return;
  }
  const cJSON* index = JsonItem(parsed.get(), "index");
  const int32_t conn_fd = cJSON_IsNumber(index) ? registry_.GetConnFd(sender, index->valueint) : -1;
  OnMessageHandler(sender, text, parsed.get(), conn_fd, inner->valueint, kCarrierMqtt, false);
}

void KeloManagerServer::OnMessageHandler(const std::string& sender, const std::string& text,
                                         const cJSON* parsed, int32_t conn_fd, int32_t type,
                                         int32_t channel_type, bool reliable) {
  switch (type) {
    case kLatencyDetect:
      HandleLatencyEcho(sender, text, parsed, conn_fd, channel_type);
      return;
    case kLatencyOffset:
      HandleLatencyOffset(sender, text, parsed, conn_fd, channel_type);
      return;
    case kGetewayUsrReport: {
      if (!user_report_cb.fn) return;
      const cJSON* body = JsonItem(parsed, "body");
      if (!cJSON_IsString(body) || !body->valuestring) {
        KELO_LOG(kLogWarning, "OnMessageHandler, kGatewayAIReport, channel_type"
                                  << channel_type << " body not found, userId = " << sender
                                  << ", msg = " << logtext::Outside(text));
        return;
      }
      std::string decoded;
      if (!Base64Decode(body->valuestring, decoded)) return;
      callback_thread_.ASync(
          [this, sender, decoded] {
            const auto cb = user_report_cb;
            if (cb.fn)
              cb.fn(cb.user_data, decoded.c_str(), sender.c_str(), static_cast<int32_t>(decoded.size()));
          },
          KELO_TASK_NAME("KeloManagerServer::OnMessageHandler"));
      return;
    }
    case kGatewayAIReport: {
      if (!report_data_cb.fn) return;
      const cJSON* body = JsonItem(parsed, "body");
      if (!cJSON_IsString(body) || !body->valuestring) {
        KELO_LOG(kLogWarning, "onCustomDataFromSignal, kGetewayUsrReport, body not found, gwid="
                                  << sender << ", msg=" << logtext::Outside(text));
        return;
      }
      std::string decoded;
      if (!Base64Decode(body->valuestring, decoded)) return;
      callback_thread_.Post([this, sender, decoded, reliable] {
        const auto cb = report_data_cb;
        if (cb.fn)
          cb.fn(cb.user_data, sender.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()), reliable);
      });
      return;
    }
    default:
      return;
  }
}

int32_t KeloManagerServer::SendControlData(const std::string& gwid, const char* data, int32_t length,
                                           const ControlDataOptions* options) {
  if (!HasOperationPermission(gwid)) return KELO_ERR_NO_PERMISSION;
  std::string body;
  Base64Encode(data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string(), body);
  const int32_t transport = SdkLogger::Instance().data_transport();
  switch (transport) {
    case kCarrierDataChannel: {
      const std::string text = BuildControlData(kCarrierDataChannel, body, self_id_);
      const bool reliable = options ? options->reliable != 0 : true;
      if (text.size() + 1 > kDataChannelLimit) return KELO_ERR_TOO_LONG;
      const int32_t rc = registry_.RtcSendMsgViaDataChannel(gwid, TextBytes(text), WithZero(text), reliable,
                                                            gateway_version_flag());
      return rc == 0 ? 1 : rc;
    }
    case kCarrierSignal: {
      const std::string text = BuildControlData(kCarrierSignal, body, self_id_);
      return registry_.RtcSendMsgViaSignal(gwid, TextBytes(text), WithZero(text));
    }
    case kCarrierMqtt: {
      const int32_t rc = SendControlDataViaSignal(body.c_str(), body.size(), gwid.c_str());
      return rc == 0 ? 1 : rc;
    }
    default:
      return KELO_ERR_FAILED;
  }
}

int32_t KeloManagerServer::SendDigitalResize(const std::string& gwid, int32_t /*stream_id*/, int32_t x1,
                                             int32_t y1, int32_t x2, int32_t y2, int32_t width,
                                             int32_t height) {
  const std::string text = BuildDigitalZoom(x1, y1, x2, y2, width, height);
  return registry_.RtcSendMsgViaSignal(gwid, TextBytes(text), WithZero(text));
}

int32_t KeloManagerServer::ExternAudioData(const std::string& gwid, const void* data, int32_t size,
                                           int32_t channels, int32_t sample_rate) {
  if (config_.audio_external == 0) return KELO_OK;
  registry_.RtcSendExternalAudio(gwid, ExternalAudioFrame(data, size, channels, sample_rate));
  return KELO_OK;
}
