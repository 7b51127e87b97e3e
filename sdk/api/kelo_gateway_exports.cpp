// Operations on a connected gateway: render settings, audio, diagnosis, zoom, encode and RTC
// settings, permission, control data, media push and decoding.
#include <cstring>
#include <string>

#include "api/export_frame.h"
#include "api/topic_id.h"
#include "common/text_helpers.h"
#include "kelo_remote.h"
#include "manager/core/kelo_manager_interface.h"

// Forwards an application's calls on a connected gateway to the current manager and hands back a
// result code. The usual path is to turn away null pointers, then a gateway id that
// RefusedGatewayId rejects, then a missing manager, and only after that to call the manager and
// log the arguments with the result. The manager pointer is a shared copy held for the whole call,
// so the object outlives a KELO_destroy running at the same time. Calls that take a conn_fd skip
// the id check, and the audio and media push calls leave a forwarded result unlogged.
KELO_API int KELO_SetRenderConfig(int conn_fds[], int rotations[], int scales[], int config[], int num) {
  // The chain stops at the first null array, so one call reports one argument even when several
  // are null.
  if (NullParam("KELO_SetRenderConfig", "conn_fd", conn_fds) ||
      NullParam("KELO_SetRenderConfig", "rotation", rotations) ||
      NullParam("KELO_SetRenderConfig", "scale", scales) ||
      NullParam("KELO_SetRenderConfig", "config", config)) {
    return KELO_ERR_NULL_PARAM;
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_SetRenderConfig");
  // The single num goes with all four arrays: the log line below formats num entries of each, so
  // none may be shorter.
  const int ret = manager->SetRenderConfig(conn_fds, rotations, scales, config, num);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_SetRenderConfig, conn_fds="
                       << FormatIntArray(conn_fds, num) << ", rotations=" << FormatIntArray(rotations, num)
                       << ", scales=" << FormatIntArray(scales, num)
                       << ", config=" << FormatIntArray(config, num) << ", num=" << num << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_audioMute(const char* gwid, bool mute) {
  if (NullParam("KELO_audioMute", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
  // The null check has to come first: from here on gwid is used as a real string, in the id check
  // as well as in the log line.
  if (RefusedGatewayId("KELO_audioMute", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_audioMute");
  // The manager takes the flag as an integer, so true becomes 1 and false becomes 0.
  const int ret = manager->AudioMute(gwid, mute ? 1 : 0);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_audioMute, gwid=" << gwid << ", mute=" << mute << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_diagRequest(const char* gwid) {
  if (NullParam("KELO_diagRequest", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
  if (RefusedGatewayId("KELO_diagRequest", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_DiagRequest");
  // The result is kept in a variable, not returned at once, because the log line below carries it
  // too.
  const int ret = manager->SendDiagRequest(gwid);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "[CALL]KELO_DiagRequest, gwid=" << gwid << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_digitalResize(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int width,
                                int height) {
  if (NullParam("KELO_digitalResize", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
  if (RefusedGatewayId("KELO_digitalResize", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_digitalResize");
  // Only gwid is checked in this function; the coordinates and the size reach the manager exactly
  // as the caller gave them.
  const int ret = manager->SendDigitalResize(gwid, stream_id, x1, y1, x2, y2, width, height);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_digitalResize, gwid=" << gwid << ", stream_id=" << stream_id << ", x1=" << x1
                                                     << ", y1=" << y1 << ", x2=" << x2 << ", y2=" << y2
                                                     << ", width=" << width << ", height=" << height
                                                     << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_digitalResizeDouble(const char* gwid, int stream_id, int x1, int y1, int x2, int y2, int x3,
                                      int y3, int x4, int y4, int width, int height) {
  if (NullParam("KELO_digitalResizeDouble", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
  if (RefusedGatewayId("KELO_digitalResizeDouble", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_digitalResizeDouble");
  // Takes four points where KELO_digitalResize takes two. All of these arguments are int, so the
  // compiler would accept a swapped pair: keep the order x1, y1 to x4, y4, then width and height.
  const int ret =
      manager->SendDigitalResizeDouble(gwid, stream_id, x1, y1, x2, y2, x3, y3, x4, y4, width, height);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_digitalResizeDouble, gwid="
                       << gwid << ", stream_id=" << stream_id << ", x1=" << x1 << ", y1=" << y1
                       << ", x2=" << x2 << ", y2=" << y2 << ", x3=" << x3 << ", y3=" << y3 << ", x4=" << x4
                       << ", y4=" << y4 << ", width=" << width << ", height=" << height << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_externAudioData(const char* gwid, const void* data, int data_size, int channel,
                                  int sample_rate) {
  // Every refusal, the missing manager included, answers KELO_ERR_EXTERN_AUDIO.
  if (!gwid || !data || data_size <= 0 || (channel != 1 && channel != 2) || sample_rate <= 0) {
    // The line leaves out gwid and data because either may be the null pointer that led here, and
    // a null C string must not be streamed.
    KELO_LOG_OWN(kLogError, "[CALL]KELO_externAudioData, param error data_size:"
                                << data_size << " channel:" << channel << " sample_rate:" << sample_rate);
    return KELO_ERR_EXTERN_AUDIO;
  }
  if (RefusedGatewayId("KELO_externAudioData", gwid)) return KELO_ERR_EXTERN_AUDIO;
  auto manager = CurrentManager();
  if (!manager) {
    // Called for its effect only: its return value is dropped so that the caller still gets the
    // audio error code.
    NotInit("KELO_externAudioData");
    return KELO_ERR_EXTERN_AUDIO;
  }
  return manager->ExternAudioData(gwid, data, data_size, channel, sample_rate);
}

KELO_API int KELO_fieldDeviceEncodeConfig(const char* gwid, int streams_id, const char* encode_config) {
  if (NullParam("KELO_fieldDeviceEncodeConfig", "gwid", gwid) ||
      NullParam("KELO_fieldDeviceEncodeConfig", "encode_config", encode_config)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_fieldDeviceEncodeConfig", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_fieldDeviceEncodeConfig");
  // The configuration is handed on as text and is not parsed here, so a malformed one can show
  // only in the manager's result.
  const int ret = manager->SendEncodeConfig(gwid, streams_id, encode_config);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_fieldDeviceEncodeConfig, gwid=" << gwid << ", streams_id=" << streams_id
                                                               << ", encode_config=" << encode_config
                                                               << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_reinitRtc(const char* gwid, int streams_id, const char* config) {
  if (NullParam("KELO_reinitRtc", "gwid", gwid) || NullParam("KELO_reinitRtc", "config", config)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_reinitRtc", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_reinitRtc");
  // As with the encode configuration, the text goes on unparsed, together with the stream number
  // it is meant for.
  const int ret = manager->SendPeerRtcConfig(gwid, streams_id, config);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_reinitRtc, gwid=" << gwid << ", streams_id=" << streams_id
                                                 << ", config=" << config << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_requestPermission(const char* gwid, int permission) {
  if (NullParam("KELO_requestPermission", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
  if (RefusedGatewayId("KELO_requestPermission", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_requestPermission");
  // No result is taken from this call, so the KELO_OK below says only that the request reached the
  // manager, not that the permission was granted.
  manager->UpdatePermission(gwid, permission);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "[CALL]KELO_requestPermission, gwid=" << gwid);
  return KELO_OK;
}

KELO_API int KELO_sendControlData(const char* gwid, const char* msg, int len, int qos) {
  if (NullParam("KELO_sendControlData", "gwid", gwid) || NullParam("KELO_sendControlData", "msg", msg)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_sendControlData", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_sendControlData");
  ControlDataOptions options;
  // Any non-zero qos means reliable: 0 gives 0, while 1, 2 and -1 all give 1.
  options.reliable = qos != 0 ? 1 : 0;
  // Both limits are fixed at -1 for every message; a caller of this function can choose only the
  // reliable flag.
  options.max_retransmits = -1;
  options.max_lifetime_ms = -1;
  // The options live on this stack frame, so the pointer is good only until the function returns.
  const int ret = manager->SendControlData(gwid, msg, len, &options);
  // The manager reports success as 1. Any other value is logged and still returned unchanged; a
  // successful send leaves no line.
  if (ret != 1) {
    // Control data need not be text: the line shows at most len bytes, up to the first zero.
    const size_t shown = len > 0 ? strnlen(msg, static_cast<size_t>(len)) : 0;
    // The text is copied with an explicit length, so msg needs no terminating zero. With len 4 and
    // the bytes a, b, 0, c, shown is 2 and the line prints "ab"; a len of 0 or less prints
    // nothing.
    KELO_LOG_OWN(kLogInfo, "[CALL]KELO_sendControlData Error, gwid="
                               << gwid << ", msg=" << std::string(msg, shown) << ", len=" << len
                               << ", qos=" << qos << ", ret=" << ret);
  }
  return ret;
}

KELO_API int KELO_startMediaPush(int conn_fd, const char* path) {
  if (NullParam("KELO_startMediaPush", "path", path)) return KELO_ERR_NULL_PARAM;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_setPushPath");
  // The empty path is tested after the manager lookup, so without a session the caller gets the
  // not-initialised answer even for an empty path.
  if (path[0] == '\0') {
    KELO_LOG_OWN(kLogError, "KELO_setPushPath path is empty");
    return KELO_ERR_INVALID_ARGS;
  }
  return manager->StartMediaPush(conn_fd, path);
}

KELO_API int KELO_stopMediaPush(int conn_fd) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_stopPush");
  // The connection number is the only argument, so there is nothing to check before the manager
  // decides.
  return manager->StopMediaPush(conn_fd);
}

KELO_API int KELO_useExternalDecoder(bool external) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_useExternalDecoder");
  // No gateway is named: the choice is made on the manager itself and therefore needs an
  // initialised library.
  const int ret = manager->UseExternalDecoder(external);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_useExternalDecoder, external:" << external << ", ret=" << ret);
  return ret;
}
