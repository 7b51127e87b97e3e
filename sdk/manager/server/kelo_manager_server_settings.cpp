// Server-mode manager: the application's render parameters and window handles per window, the
// mute of a gateway's audio and external decoding. Each is kept for later streams and applied at
// once to the streams already there.
#include "manager/server/kelo_manager_server.h"

namespace {

// The render parameters of one window from the application's rotation, scale and config word.
RenderParam ReadRenderConfig(int32_t rotation, int32_t scale, int32_t config, EventInfo& event) {
  // The config word holds three 4-bit fields: bits 0-3 mirror, bits 4-7 super resolution, bits
  // 8-11 light level. For example 0x211 gives mirrorType 1, super_resolution 1 and light_level 2.
  // A field with a value outside its accepted ones leaves the initial value here in place.
  RenderParam param = {0, 1, 2, 0, 0};
  event.SetAttr("mirror", "0");
  if ((config & 0xf) == 1) {
    param.mirrorType = 1;
    event.SetAttr("mirror", "1");
  }
  if (((config >> 4) & 0xf) == 1) {
    param.super_resolution = 1;
    event.SetAttr("superResolution", "1");
  }
  // Levels 1 to 3 are accepted; 0 and 4 to 15 leave light_level as it was set up above.
  const int32_t light = (config >> 8) & 0xf;
  if (light >= 1 && light <= 3) {
    param.light_level = light;
    event.SetAttr("superResolution", "1");
  }
  struct Turn {
    int32_t degrees;
    int32_t code;
    const char* text;
  };
  // Both signs of a turn share one code, so -90 and 270 both give 3. An angle without a row, such
  // as 45, matches nothing: the rotation keeps its initial value and the event gets no rotation
  // attribute.
  static const Turn kTurns[] = {{0, 0, "0"},      {90, 1, "90"},   {-270, 1, "90"}, {180, 2, "180"},
                                {-180, 2, "180"}, {270, 3, "270"}, {-90, 3, "270"}};
  for (const Turn& turn : kTurns) {
    if (turn.degrees != rotation) continue;
    param.rotation = turn.code;
    event.SetAttr("rotaion", turn.text);
  }
  param.fillMode = scale != 0 ? 1 : 2;
  event.SetAttr("fillmode", scale != 0 ? "fit" : "full");
  return param;
}

}  // namespace

// The arrays run in parallel and must each hold num entries. configs alone may be null, which
// counts as a config word of 0 for each window.
int32_t KeloManagerServer::SetRenderConfig(const int32_t* conn_fds, const int32_t* rotations,
                                           const int32_t* scales, const int32_t* configs, int32_t num) {
  if (!conn_fds || !rotations || !scales || num <= 0) return KELO_ERR_NOT_INIT;
  EventInfo event = UserOperationEvent("SetRenderConfig", "");
  event.SetAttr("desc", "SetRenderConfig");
  for (int32_t i = 0; i < num; ++i) {
    const int32_t w = conn_fds[i];
    const RenderParam param = ReadRenderConfig(rotations[i], scales[i], configs ? configs[i] : 0, event);
    {
      // The lock covers just the store and is released before the registry is called. Storing
      // comes ahead of the stream lookup, so a window without a stream still has its parameters
      // kept.
      std::lock_guard<std::mutex> lock(render_config_mutex_);
      render_configs_[w] = {param.rotation, param.fillMode, param.mirrorType, param.super_resolution,
                            param.light_level};
    }
    event.SetAttr("conn_fd", w);
    const auto [gwid, stream_id] = registry_.WindowFindStream(w);
    // WindowFindStream answers -2 for a window without a stream. That is reported as an error
    // event, but the call goes on to the next window and still ends with KELO_OK.
    if (stream_id < 0) {
      event.EventLevel = 4;
      event.SetAttr("error", "id error");
    } else {
      registry_.RtcSetRemoteRenderParam(gwid, stream_id, &param);
      KELO_LOG_TAG_OWN(kLogKey, LogTag::kStatus,
                       "SetRenderConfig " << gwid << " MediaConfig "
                                          << "track_video" << stream_id);
    }
    ReportUserOperation(event);
  }
  return KELO_OK;
}

void KeloManagerServer::SetWindows(const int32_t* window_fds, void* const* windows, int32_t num) {
  if (!window_fds || !windows) return;
  // A refused call starts no preview either.
  if (num <= max_streams_) {
    // This pass runs before render_config_mutex_ is taken, so the registry and its adapters are
    // not called under that mutex.
    for (int32_t i = 0; i < num; ++i) {
      const int32_t w = window_fds[i];
      if (w < 0 || w >= max_streams_) continue;
      const auto [gwid, stream_id] = registry_.WindowFindStream(w);
      if (stream_id < 0) continue;
      KELO_LOG_TAG_OWN(
          kLogKey, LogTag::kConnect,
          "SetWindows video, gwid=" << gwid << ", stream_id= " << stream_id << ", conn_fd=" << w);
      registry_.RtcStartRemotePreview(gwid, stream_id, windows[i]);
      break;
    }
  }
  // The mutex of the render parameters also guards window_handles_ and windows_set_ here. It stays
  // held to the end of the method, so ReportUserOperation must not take it.
  std::lock_guard<std::mutex> lock(render_config_mutex_);
  EventInfo event = UserOperationEvent("", "");
  event.source = "controller";
  event.SetAttr("num", num);
  if (num < static_cast<int32_t>(window_handles_.size())) {
    event.EventLevel = 4;
    event.SetAttr("set winodws error", "cache error");
    event.Msg = "set windows cache error";
    ReportUserOperation(event);
  }
  // Too many windows end the call as a whole: no handle is stored and windows_set_ stays as it
  // was.
  if (num > max_streams_) {
    KELO_LOG_OWN(kLogError, "SetWindows error num:" << num << " max_streams_:" << max_streams_);
    return;
  }
  for (int32_t j = 0; j < num; ++j) {
    const int32_t w = window_fds[j];
    // A window out of range is skipped on its own; the handles of the others in the list are still
    // stored.
    if (w < 0 || static_cast<size_t>(w) >= window_handles_.size()) {
      KELO_LOG_OWN(kLogError, "SetWindows error conn_fd:" << w << " max_streams_:" << max_streams_);
      continue;
    }
    window_handles_[static_cast<size_t>(w)] = windows[j];
  }
  event.SetAttr("desc", "setWindows");
  ReportUserOperation(std::move(event));
  windows_set_ = true;
}

int32_t KeloManagerServer::AudioMute(const std::string& gwid, int32_t mute) {
  const int32_t flag = mute != 0 ? 1 : 0;
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect, "AudioMute, gwid=" << gwid << ", mute=" << flag);
  EventInfo event = UserOperationEvent("AudioMute", gwid);
  event.SetAttr("desc", "AudioMute");
  event.SetAttr("mute", flag);
  // The mute runs as a control task, and its result decides the report and the return value below.
  const int32_t r = RunControlTask([this, gwid, flag] { return registry_.MuteRemoteMedia(gwid, flag != 0); },
                                   "KeloManagerServer::AudioMute:83", -3);
  // Any result other than 0, an adapter's own error included, reaches the caller as
  // KELO_ERR_NO_GATEWAY.
  if (r != 0) {
    event.SetAttr("error", "AudioMute, gwid not found or no streams found");
    event.EventLevel = 4;
    ReportUserOperation(std::move(event));
    KELO_LOG_OWN(kLogWarning,
                 "AudioMute, gwid not found or no streams found, gwid=" << gwid << ", mute=" << flag);
    return KELO_ERR_NO_GATEWAY;
  }
  KELO_LOG_OWN(kLogInfo, "AudioMute, MuteRemoteMedia, gwid=" << gwid << ", mute=" << flag);
  ReportUserOperation(std::move(event));
  return KELO_OK;
}

// Keeps the choice in the manager first, then hands it to every adapter. The adapters report
// nothing back here, so the result is KELO_OK either way.
int32_t KeloManagerServer::UseExternalDecoder(bool on) {
  use_external_decoder_ = on;
  KELO_LOG_OWN(kLogInfo, "server UseExternalDecoder:" << (on ? 1 : 0));
  registry_.RtcUseExternalDecoder(on);
  return KELO_OK;
}
