// Operations on a connected gateway: render settings, audio, diagnosis, zoom, encode and RTC
// settings, permission, control data, media push and decoding.
#include <vector>

#include "api/export_frame.h"
#include "kelo_remote.h"
#include "manager/kelo_manager_interface.h"

namespace {
// The call line of a gateway operation: "[CALL]<name>, gwid=<gwid>, ret=<ret>".
void GatewayCallLine(const char* name, const char* gwid, int ret) {
  KELO_LOG_TAG(kLogKey, LogTag::kInit, "[CALL]" << name << ", gwid=" << gwid << ", ret=" << ret);
}
}  // namespace

KELO_API int KELO_SetRenderConfig(int conn_fds[], int rotations[], int scales[], int config[], int num) {
  if (NullParam("KELO_SetRenderConfig", "conn_fd", conn_fds) ||
      NullParam("KELO_SetRenderConfig", "rotation", rotations) ||
      NullParam("KELO_SetRenderConfig", "scale", scales) || NullParam("KELO_SetRenderConfig", "config", config)) {
    return kStatusNullParam;
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_SetRenderConfig");
  const int ret = manager->SetRenderConfig(conn_fds, rotations, scales, config, num);
  KELO_LOG_TAG(kLogKey, LogTag::kInit, "[CALL]KELO_SetRenderConfig, num=" << num << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_audioMute(const char* gwid, bool mute) {
  if (NullParam("KELO_audioMute", "gwid", gwid)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_audioMute");
  const int ret = manager->AudioMute(gwid, mute ? 1 : 0);
  KELO_LOG_TAG(kLogKey, LogTag::kInit, "[CALL]KELO_audioMute, gwid=" << gwid << ", mute=" << mute << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_diagRequest(const char* gwid) {
  if (NullParam("KELO_diagRequest", "gwid", gwid)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_DiagRequest");
  const int ret = manager->SendDiagRequest(gwid);
  GatewayCallLine("KELO_DiagRequest", gwid, ret);
  return ret;
}

KELO_API int KELO_digitalResize(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int width,
                                int height) {
  if (NullParam("KELO_digitalResize", "gwid", gwid)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_digitalResize");
  const int ret = manager->SendDigitalResize(gwid, stream_id, x1, y1, x2, y2, width, height);
  GatewayCallLine("KELO_digitalResize", gwid, ret);
  return ret;
}

KELO_API int KELO_digitalResizeDouble(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int x3, int y3,
                                      int x4, int y4, int width, int height) {
  if (NullParam("KELO_digitalResizeDouble", "gwid", gwid)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_digitalResizeDouble");
  const int ret = manager->SendDigitalResizeDouble(gwid, stream_id, x1, y1, x2, y2, x3, y3, x4, y4, width, height);
  GatewayCallLine("KELO_digitalResizeDouble", gwid, ret);
  return ret;
}

KELO_API int KELO_externAudioData(const char* gwid, const void* data, int data_size, int channel, int sample_rate) {
  // Every refusal, the missing manager included, answers 0xfd000001.
  if (!gwid || !data || data_size <= 0 || (channel != 1 && channel != 2) || sample_rate <= 0) {
    KELO_LOG(kLogError, "[CALL]KELO_externAudioData, param error, size=" << data_size << ", channel=" << channel
                                                                         << ", sample_rate=" << sample_rate);
    return kStatusExternAudio;
  }
  auto manager = CurrentManager();
  if (!manager) {
    NotInit("KELO_externAudioData");
    return kStatusExternAudio;
  }
  return manager->ExternAudioData(gwid, data, data_size, channel, sample_rate);
}

KELO_API int KELO_fieldDeviceEncodeConfig(const char* gwid, int streams_id, const char* encode_config) {
  if (NullParam("KELO_fieldDeviceEncodeConfig", "gwid", gwid) ||
      NullParam("KELO_fieldDeviceEncodeConfig", "encode_config", encode_config)) {
    return kStatusNullParam;
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_fieldDeviceEncodeConfig");
  const int ret = manager->SendEncodeConfig(gwid, streams_id, encode_config);
  GatewayCallLine("KELO_fieldDeviceEncodeConfig", gwid, ret);
  return ret;
}

KELO_API int KELO_reinitRtc(const char* gwid, int streams_id, const char* config) {
  if (NullParam("KELO_reinitRtc", "gwid", gwid) || NullParam("KELO_reinitRtc", "config", config)) {
    return kStatusNullParam;
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_reinitRtc");
  const int ret = manager->SendPeerRtcConfig(gwid, streams_id, config);
  GatewayCallLine("KELO_reinitRtc", gwid, ret);
  return ret;
}

KELO_API int KELO_requestPermission(const char* gwid, int permission) {
  if (NullParam("KELO_requestPermission", "gwid", gwid)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_requestPermission");
  manager->UpdatePermission(gwid, permission);
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "[CALL]KELO_requestPermission, gwid=" << gwid << ", permission=" << permission << ", ret=1");
  return 1;
}

KELO_API int KELO_sendControlData(const char* gwid, const char* msg, int len, int /*qos*/) {
  if (NullParam("KELO_sendControlData", "gwid", gwid) || NullParam("KELO_sendControlData", "msg", msg)) {
    return kStatusNullParam;
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_sendControlData");
  ControlDataOptions options;
  return manager->SendControlData(gwid, msg, len, &options);
}

KELO_API int KELO_startMediaPush(int conn_fd, const char* path) {
  if (NullParam("KELO_startMediaPush", "path", path)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_setPushPath");
  if (path[0] == '\0') {
    KELO_LOG(kLogError, "KELO_setPushPath path is empty");
    return kStatusPushArgs;
  }
  const int ret = manager->StartMediaPush(conn_fd, path);
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "[CALL]KELO_setPushPath, conn_fd=" << conn_fd << ", path=" << path << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_stopMediaPush(int conn_fd) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_stopPush");
  return manager->StopMediaPush(conn_fd);
}

KELO_API int KELO_useExternalDecoder(bool external) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_useExternalDecoder");
  const int ret = manager->UseExternalDecoder(external);
  KELO_LOG_TAG(kLogKey, LogTag::kInit, "[CALL]KELO_useExternalDecoder, external=" << external << ", ret=" << ret);
  return ret;
}
