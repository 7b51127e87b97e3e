// Peer-to-peer manager: what the application sends to a gateway over a slot's data channel
// (control data, digital zoom), the slots' render settings, external decoding and audio.
#include <cjson/cJSON.h>

#include <memory>

#include "IMediaEngine.h"
#include "common/base64.h"
#include "common/clock_helpers.h"
#include "log_text.h"
#include "common/text_helpers.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/shared/window_figures.h"

namespace {
// The limit is inclusive and counts the NUL: a text of 999 characters passes, because 999 + 1 is
// not over 1000, and one of 1000 is refused.
constexpr size_t kGatewayMessageLimit = 1000;  // printed message and its NUL

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON's formatted text of an object; empty when it cannot be printed.
std::string Printed(const cJSON* object) {
  // cJSON allocates the text and hands it to the caller, so it is copied and then released with
  // cJSON_free, the counterpart of cJSON's own allocator. The formatted form carries line breaks
  // and tabs, and they count towards the message size.
  char* text = cJSON_Print(object);
  if (!text) return std::string();
  std::string out(text);
  cJSON_free(text);
  return out;
}

// Control data as a log shows it: at most length bytes, escaped.
std::string ShownData(const char* data, int32_t length) {
  // The data need not end in a NUL, as length alone bounds the copy. Null data or a length of zero
  // or less gives an empty string, which also keeps a negative length from turning into a huge
  // size_t.
  if (!data || length <= 0) return std::string();
  return std::string(data, static_cast<size_t>(length));
}

// Builds the JSON text shared by both zoom calls. The type comes first and the members follow in
// the order of the list, so {{"x1", 5}, {"y1", 7}} prints type 10, then x1 5, then y1 7. The keys
// are plain pointers and have to outlive the call, as string literals do.
std::string ZoomText(const std::vector<std::pair<const char*, int32_t>>& members) {
  JsonPtr object(cJSON_CreateObject(), &cJSON_Delete);
  cJSON_AddNumberToObject(object.get(), "type", 10);
  for (const auto& [key, value] : members) cJSON_AddNumberToObject(object.get(), key, value);
  return Printed(object.get());
}

}  // namespace

// Wraps the data in a JSON message and offers it to the gateway's connected slots one after
// another until an engine accepts it. Returns 1 on success, otherwise an error code.
// gateway_mutex_ is held to the end so that stream_to_conn_fd cannot change during the walk. The
// mutex is not recursive, so nothing called from here may lock it again, which rules out
// FindConnFd.
int32_t KeloManager::SendControlData(const std::string& gwid, const char* data, int32_t length,
                                     const ControlDataOptions* options) {
  const std::string shown = ShownData(data, length);
  KELO_LOG(kLogInfo, "SendControlData, gwid=" << gwid << ", msg=" << shown << ", len=" << length);
  std::lock_guard<std::mutex> lock(gateway_mutex_);
  auto gateway = gateway_connections_.find(gwid);
  if (gateway == gateway_connections_.end()) {
    KELO_LOG(kLogWarning, "SendControlData, gwid not found, gwid=" << gwid);
    return KELO_ERR_NOT_INIT;
  }
  // Asked after the lookup, so an unknown gateway answers KELO_ERR_NOT_INIT and not a missing
  // permission.
  if (!HasOperationPermission(gwid)) return KELO_ERR_NO_PERMISSION;
  std::string body;
  // Base64 lets data with NULs or quotes travel inside a JSON string. It turns 3 bytes into 4
  // characters, so 750 bytes already fill 1000 characters and are refused below. Null or empty
  // data is not an error here: it goes out with an empty body.
  Base64Encode(data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string(), body);
  JsonPtr object(cJSON_CreateObject(), &cJSON_Delete);
  cJSON_AddNumberToObject(object.get(), "type", 90);
  cJSON_AddStringToObject(object.get(), "body", body.c_str());
  const std::string text = Printed(object.get());
  // Measured on the finished text and not on length, since Base64 and the JSON around it make the
  // message longer than the data. The + 1 matches the NUL that is sent along below.
  if (text.size() + 1 > kGatewayMessageLimit) return KELO_ERR_TOO_LONG;

  DataChannelParam param;
  // Without options, the reliability, retransmit and lifetime fields keep what DataChannelParam
  // itself starts with; allow_double_trans is set in both cases.
  if (options) {
    param.reliable = options->reliable != 0;
    param.max_retrans_times = options->max_retransmits;
    param.max_expired_ms = options->max_lifetime_ms;
  }
  param.allow_double_trans = true;
  // Starts as the answer for a gateway with no usable slot. The first engine call overwrites it,
  // so when each attempt fails the caller gets the error of the last engine tried.
  int32_t result = KELO_ERR_NO_CONNECTED_WINDOW;
  // The map is ordered by stream id: the lowest stream's slot is tried first.
  for (const auto& [stream, slot] : gateway->second->stream_to_conn_fd) {
    (void)stream;
    if (!ValidSlot(slot) || static_cast<size_t>(slot) >= down_pcs_.size()) continue;
    quvix::IMediaEngine* engine = down_pcs_[static_cast<size_t>(slot)];
    // State 2 is the one UpdateStatus counts as connected. Slots in another state are passed over
    // and leave result untouched.
    if (!engine || LoadFigure(window_states_[static_cast<size_t>(slot)]) != 2) continue;
    result = engine->SendCustomDataViaDataChannel(user_ids_[static_cast<size_t>(slot)].c_str(),
                                                  reinterpret_cast<const uint8_t*>(text.c_str()),
                                                  static_cast<int>(text.size() + 1), &param);
    // One accepted copy is enough, so the walk stops here. With streams 0 and 3 connected, stream
    // 3's slot is used only if the engine of stream 0's slot refuses the message.
    if (result == 0) {
      KELO_LOG(kLogDebug, "SendControlData succ, gwid=" << gwid << ", msg=" << shown << ", len=" << length
                                                        << ", by=" << user_ids_[static_cast<size_t>(slot)]);
      return 1;
    }
  }
  if (result == KELO_ERR_NO_CONNECTED_WINDOW) {
    KELO_LOG(kLogDebug, "SendControlData failed, gwid=" << gwid << ", msg=" << shown << ", len=" << length);
  }
  return result;
}

// Sends two points and the picture size to the gateway through the slot that carries stream_id.
// The parameters take height before width, and the message keeps that order.
int32_t KeloManager::SendDigitalResize(const std::string& gwid, int32_t stream_id, int32_t x1, int32_t y1,
                                       int32_t x2, int32_t y2, int32_t height, int32_t width) {
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "SendDigitalResize, gwid=" << gwid << ", stream_id=" << stream_id << ", x1=" << x1
                                          << ", y1=" << y1 << ", x2=" << x2 << ", y2=" << y2
                                          << ", width=" << width << ", height=" << height);
  return SendZoomMessage(
      gwid, stream_id,
      ZoomText({{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"height", height}, {"width", width}}));
}

// The four-point form of SendDigitalResize, which also names the stream inside the message. It
// logs under the same name, so in a log the two calls are told apart by the x3 to y4 fields.
int32_t KeloManager::SendDigitalResizeDouble(const std::string& gwid, int32_t stream_id, int32_t x1,
                                             int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3,
                                             int32_t x4, int32_t y4, int32_t height, int32_t width) {
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "SendDigitalResize, gwid=" << gwid << ", stream_id=" << stream_id << ", x1=" << x1
                                          << ", y1=" << y1 << ", x2=" << x2 << ", y2=" << y2 << ", x3=" << x3
                                          << ", y3=" << y3 << ", x4=" << x4 << ", y4=" << y4
                                          << ", width=" << width << ", height=" << height);
  return SendZoomMessage(gwid, stream_id,
                         ZoomText({{"x1", x1},
                                   {"y1", y1},
                                   {"x2", x2},
                                   {"y2", y2},
                                   {"x3", x3},
                                   {"y3", y3},
                                   {"x4", x4},
                                   {"y4", y4},
                                   {"height", height},
                                   {"width", width},
                                   {"streamid", stream_id}}));
}

// Sends a finished zoom text through the slot of this very stream, with no fallback to another
// slot as in SendControlData. FindConnFd locks gateway_mutex_ itself, so the caller must not hold
// it. A return of 1 means that the slot was ready and the text was handed to its engine.
int32_t KeloManager::SendZoomMessage(const std::string& gwid, int32_t stream_id, const std::string& text) {
  const int32_t slot = FindConnFd(gwid, stream_id);
  // FindConnFd answers -1 for an unknown gateway or stream. Cast to size_t, that is larger than
  // the size of down_pcs_, so it cannot reach the indexing below.
  if (!ValidSlot(slot) || static_cast<size_t>(slot) >= down_pcs_.size()) {
    KELO_LOG(kLogError, "SendDigitalResize, conn_fd invalid, gwid=" << gwid << ", stream_id=" << stream_id
                                                                    << ", conn_fd=" << slot);
    return KELO_ERR_FAILED;
  }
  const size_t s = static_cast<size_t>(slot);
  quvix::IMediaEngine* engine = down_pcs_[s];
  // Read once, so the state that is tested is also the one that the error log shows.
  const int32_t state = LoadFigure(window_states_[s]);
  if (state != 2 || !engine) {
    KELO_LOG(kLogError, "SendDigitalResize, conn_fd status not ready, gwid="
                            << gwid << ", stream_id=" << stream_id << ", conn_status=" << state);
    return KELO_ERR_WINDOW_NOT_READY;
  }
  KELO_LOG_MULTILINE(kLogDebug, "SendDigitalResize, SendCustomDataViaDataChannel, gwid="
                                    << logtext::Escaped(gwid) << ", stream_id=" << stream_id
                                    << ", conn_fd=" << slot << ", msg=" << text);
  engine->SendCustomDataViaDataChannel(user_ids_[s].c_str(), reinterpret_cast<const uint8_t*>(text.c_str()),
                                       static_cast<int>(text.size() + 1), nullptr);
  return 1;
}

// Translates the application's numbers into the engine's RenderParam. Rotation counts quarter
// turns, and a negative angle equals its positive complement: -90 is the same turn as 270 and
// gives 3. Other angles, 45 or 360 among them, give 0. A scale of 0 selects fill mode 2 and other
// values select 1. The mirror type is 1 just for a config of exactly -15.
RenderParam KeloManager::RenderParamOf(int32_t rotation, int32_t scale, int32_t config) {
  RenderParam param{};
  switch (rotation) {
    case 90:
    case -270:
      param.rotation = 1;
      break;
    case 180:
    case -180:
      param.rotation = 2;
      break;
    case 270:
    case -90:
      param.rotation = 3;
      break;
    default:
      param.rotation = 0;
      break;
  }
  param.fillMode = scale != 0 ? 1 : 2;
  param.mirrorType = config == -15 ? 1 : 2;
  param.super_resolution = 0;
  param.light_level = 0;
  return param;
}

// Applies one render setting per index, so the four arrays must each hold num entries. Entries are
// handled independently: one that cannot be applied is skipped, and the call still returns 1.
int32_t KeloManager::SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations, const int32_t* scales,
                                     const int32_t* configs, int32_t num) {
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "SetRenderConfig, conn_fds=" << FormatIntArray(conn_fds, num)
                                            << ", rotations=" << FormatIntArray(rotations, num)
                                            << ", scales=" << FormatIntArray(scales, num) << ", config="
                                            << FormatIntArray(configs, num) << ", num=" << num);
  if (!conn_fds || !rotations || !scales || !configs || num <= 0) {
    KELO_LOG(kLogError,
             "SetRenderConfig error, conn_fds=" << FormatIntArray(conn_fds, num) << ", num=" << num);
    return KELO_ERR_NOT_INIT;
  }
  for (int32_t i = 0; i < num; ++i) {
    const int32_t slot = conn_fds[i];
    const RenderParam param = RenderParamOf(rotations[i], scales[i], configs[i]);
    std::string channel;
    {
      // The setting is stored even when the slot has no video channel yet. The channel id is
      // copied out so that the engine is called after render_config_mutex_ has been released.
      std::lock_guard<std::mutex> lock(render_config_mutex_);
      render_params_[slot] = param;
      auto it = video_channel_ids_.find(slot);
      if (it != video_channel_ids_.end()) channel = it->second;
    }
    if (slot < 0 || static_cast<size_t>(slot) >= down_pcs_.size()) continue;
    if (channel.empty()) {
      KELO_LOG(kLogWarning, "SetRenderConfig, trackId empty, conn_fd=" << slot << ", index=" << i);
      continue;
    }
    KELO_LOG(kLogInfo, "SetRenderConfig, conn_fd=" << slot << ", index=" << i);
    if (quvix::IMediaEngine* engine = down_pcs_[static_cast<size_t>(slot)]) {
      engine->SetRemoteRenderParam(user_ids_[static_cast<size_t>(slot)].c_str(), channel.c_str(), param);
    }
  }
  return 1;
}

// Records the choice, then passes it to the sending engine and to the receiving engines that
// exist; empty entries of down_pcs_ are passed over.
int32_t KeloManager::UseExternalDecoder(bool on) {
  use_external_decoder_ = on;
  KELO_LOG(kLogInfo, "p2p UseExternalDecoder:" << on);
  if (up_pc_) up_pc_->UseExternalDecoder(on);
  for (quvix::IMediaEngine* engine : down_pcs_) {
    if (engine) engine->UseExternalDecoder(on);
  }
  return 1;
}

// Feeds the application's own audio to the sending engine. When external audio is not configured
// or there is no sending engine, the data is dropped and the call still returns 1. The test of
// up_pc_ and its use happen under one hold of init_mutex_.
int32_t KeloManager::ExternAudioData(const std::string&, const void* data, int32_t size, int32_t channels,
                                     int32_t sample_rate) {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (config_.audio_external == 0 || !up_pc_) return 1;
  up_pc_->SendExternalAudio(ExternalAudioFrame(data, size, channels, sample_rate), "track_audio0");
  return 1;
}

// Looks only at whether conn_fd lies within down_pcs_. Success is 0 here, while the other commands
// return 1.
int32_t KeloManager::AddExtensionRenderContent(int32_t conn_fd, int32_t, void*, int32_t, int32_t, int32_t,
                                               int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return (conn_fd >= 0 && conn_fd < static_cast<int32_t>(down_pcs_.size())) ? 0 : KELO_ERR_NOT_INIT;
}

int32_t KeloManager::ModifyExtensionRenderContent(int32_t conn_fd, int32_t, int32_t, void*, int32_t, int32_t,
                                                  int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                  int32_t) {
  return (conn_fd >= 0 && conn_fd < static_cast<int32_t>(down_pcs_.size())) ? 0 : KELO_ERR_NOT_INIT;
}

void KeloManager::DeleteExtensionRenderContent(int32_t, int32_t) {}

int32_t KeloManager::StartMediaPush(int32_t, const std::string&) { return 1; }
int32_t KeloManager::StopMediaPush(int32_t) { return 1; }
