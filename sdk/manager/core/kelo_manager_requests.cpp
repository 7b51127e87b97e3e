// Requests the manager sends to gateways as peer messages, the per-gateway permission state and
// the base body of UseExternalDecoder.
#include <cjson/cJSON.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/aes_cipher.h"
#include "common/base64.h"
#include "common/build_constants.h"
#include "common/sdk_logger.h"
#include "manager/shared/event_codes.h"
#include "manager/core/kelo_manager_interface.h"
#include "manager/shared/manager_json.h"
#include "manager/core/remote_shell_key.h"
#include "manager/shared/window_figures.h"
#include "signal/kelo_signal_client_interface.h"

namespace {

constexpr int32_t kPeerMessage = 6;
constexpr int32_t kGatewayData = 10;
constexpr int64_t kKeyFrameIntervalMs = 60000;
constexpr size_t kRemoteShellBlock = 256;

}  // namespace

void KeloManagerInterface::SendStreamBody(const std::string& gwid, int32_t stream_id, const std::string& body,
                                          int32_t type) {
  std::string des_peer_id;
  const std::string target = StreamTarget(gwid, stream_id, &des_peer_id);
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddStringToObject(request.get(), "body", body.c_str());
  cJSON_AddStringToObject(request.get(), "desPeerId", des_peer_id.c_str());
  cJSON_AddNumberToObject(request.get(), "type", type);
  SendToPeer(gwid, target, PrintedJson(request), kPeerMessage, 0);
}

std::string KeloManagerInterface::StreamTarget(const std::string& gwid, int32_t stream_id,
                                               std::string* des_peer_id) {
  const std::string target = gwid + "_" + std::to_string(stream_id);
  if (des_peer_id) *des_peer_id = target;
  if (target.size() >= 2 && target[target.size() - 2] == '_') return gwid;
  return target;
}

int32_t KeloManagerInterface::SendToPeer(const std::string& gwid, const std::string& target,
                                         const std::string& text, int32_t type, int32_t none_result) {
  if (!gwid.empty()) RegisterGateway(gwid);
  auto client = LockSignalClient();
  if (!client) return none_result;
  return client->SendMessage(text.c_str(), static_cast<int>(text.size()), target.c_str(), self_id_.c_str(),
                             type);
}

EventInfo KeloManagerInterface::UserOperationEvent(const std::string& operation, const std::string& gwid) {
  EventInfo event;
  event.Id = kEventUserOperation;
  event.EventName = EventCodeName(kEventUserOperation);
  event.Time = GetSystemTimeMs();
  event.Code = 0;
  event.Msg = operation + " ";
  event.EventLevel = 2;
  event.source = "controler";
  event.Gwid = gwid;
  event.streamId = -1;
  event.Stime = -1;
  return event;
}

void KeloManagerInterface::ReportUserOperation(EventInfo event) {
  if (!event.attrs.empty()) event.AttrToJson();  // without attributes the text stays empty
  UpdateEventInfo(std::move(event));
}

void KeloManagerInterface::RegisterGateway(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(known_gateways_mutex_);
  known_gateways_.insert(gwid);
}

bool KeloManagerInterface::IsKnownGateway(const std::string& gwid) const {
  std::lock_guard<std::mutex> lock(known_gateways_mutex_);
  return known_gateways_.count(gwid) != 0;
}

int32_t KeloManagerInterface::SendPeerRtcConfig(const std::string& gwid, int32_t stream_id,
                                                const char* config) {
  const std::string body = config ? config : "";
  EventInfo event = UserOperationEvent("SendPeerRtcConfig", gwid);
  event.SetAttr("desc", "SendPeerRtcConfig");
  event.SetAttr("stream)id", stream_id);
  event.SetAttr("config", body);
  ReportUserOperation(std::move(event));

  SendStreamBody(gwid, stream_id, body, 0);
  return 0;
}

int32_t KeloManagerInterface::SendEncodeConfig(const std::string& gwid, int32_t stream_id,
                                               const char* encode_config) {
  const std::string body = encode_config ? encode_config : "";
  EventInfo event = UserOperationEvent("SendEncodeConfig", gwid);
  event.SetAttr("desc", "SendEncodeConfig");
  event.SetAttr("encoder_config", body);
  event.SetAttr("streams_id", stream_id);
  ReportUserOperation(std::move(event));

  const std::string target = StreamTarget(gwid, stream_id, nullptr);
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddStringToObject(request.get(), "body", body.c_str());
  cJSON_AddNumberToObject(request.get(), "stream_id", stream_id);
  cJSON_AddNumberToObject(request.get(), "type", 7);
  const int32_t sent = SendToPeer(gwid, target, PrintedJson(request), kPeerMessage, KELO_ERR_FAILED);
  return sent == 0 ? 1 : sent;
}

int32_t KeloManagerInterface::SendRemoteSSH(const std::string& gwid, int32_t stream_id, const char* config) {
  // The block is the text up to its end, at most 256 bytes, completed with zero bytes.
  std::array<uint8_t, kRemoteShellBlock> block{};
  if (config) {
    const size_t length = strnlen(config, kRemoteShellBlock);
    std::memcpy(block.data(), config, length);
  }
  std::array<uint8_t, 32> key{};
  if (!RemoteShellKey(&key)) {
    KELO_LOG(kLogError, "SendRemoteSSH, the remote-shell key setting is not 64 hex digits");
    return 0;
  }
  AesCipher cipher(kAes256);
  unsigned int out_length = 0;
  AesCipher::Bytes sealed = cipher.EncryptECB(block.data(), kRemoteShellBlock, key.data(), out_length);
  key.fill(0);
  if (!sealed) return 0;
  std::string text;
  Base64Encode(std::string(reinterpret_cast<const char*>(sealed.get()), out_length), text);

  SendStreamBody(gwid, stream_id, text, 1);
  return 0;
}

void KeloManagerInterface::PermissionRequest(const std::string& gwid, int32_t permission) {
  EventInfo event = UserOperationEvent("PermissionRequest", gwid);
  event.SetAttr("desc", "PermissionRequest");
  event.SetAttr("permission", permission);
  ReportUserOperation(std::move(event));

  ManagerJson request(cJSON_CreateObject());
  cJSON_AddNumberToObject(request.get(), "type", 5);
  cJSON_AddNumberToObject(request.get(), "permission", permission);
  SendToPeer(gwid, gwid, PrintedJson(request), kPeerMessage, 0);
}

void KeloManagerInterface::UpdatePermission(const std::string& gwid, int32_t permission) {
  {
    std::lock_guard<std::mutex> lock(permission_mutex_);
    permission_states_[gwid] = permission;
  }
  PermissionRequest(gwid, permission);
}

bool KeloManagerInterface::HasOperationPermission(const std::string& gwid) {
  std::lock_guard<std::mutex> lock(permission_mutex_);
  auto it = permission_states_.find(gwid);
  return it != permission_states_.end() && it->second == 1;
}

void KeloManagerInterface::RequestKeyFrame(const std::string& gwid, int32_t stream_id, int32_t conn_fd) {
  if (conn_fd < 0 || conn_fd >= static_cast<int32_t>(key_frame_request_ms_.size())) return;
  const int64_t last = LoadFigure(key_frame_request_ms_[conn_fd]);
  const int64_t now = steady_now_ms_();
  if (last <= 0) {
    StoreFigure(key_frame_request_ms_[conn_fd], now);
    return;
  }
  if (now - last < kKeyFrameIntervalMs) return;
  KELO_LOG(kLogWarning, "gateay : " << gwid << " stream: " << stream_id << "is null, need request");
  StoreFigure(key_frame_request_ms_[conn_fd], now);
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddNumberToObject(request.get(), "type", 8);
  cJSON_AddNumberToObject(request.get(), "stream_id", stream_id);
  SendToPeer(gwid, gwid, PrintedJson(request), kPeerMessage, 0);
}

void KeloManagerInterface::SendSdkVersion(const std::string& gwid) {
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddNumberToObject(request.get(), "type", 9);
  cJSON_AddStringToObject(request.get(), "version", kSdkTag);
  SendToPeer(gwid, gwid, PrintedJson(request), kPeerMessage, 0);
}

int32_t KeloManagerInterface::SendControlDataViaSignal(const char* body, size_t /*length*/,
                                                       const char* gwid) {
  const std::string target = gwid ? gwid : "";
  ManagerJson request(cJSON_CreateObject());
  cJSON_AddNumberToObject(request.get(), "type", 90);
  cJSON_AddStringToObject(request.get(), "body", body ? body : "");
  return SendToPeer(target, target, PrintedJson(request), kGatewayData, KELO_ERR_NO_CARRIER);
}

int32_t KeloManagerInterface::SendSignalMessage(const std::string& target, const std::string& message,
                                                int32_t type) {
  return SendToPeer(std::string(), target, message, type, KELO_ERR_NO_CARRIER);
}

int32_t KeloManagerInterface::UseExternalDecoder(bool on) {
  ReportUserOperation(UserOperationEvent("UseExternalDecoder", ""));
  use_external_decoder_ = on;
  KELO_LOG(kLogInfo, "use enteranal decoder:" << (on ? 1 : 0));
  return 1;
}
