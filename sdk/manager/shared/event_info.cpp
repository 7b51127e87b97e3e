// Report event names and the attribute operations of EventInfo.
#include <cjson/cJSON.h>

#include <memory>

#include "base/report_types.h"
#include "manager/shared/event_codes.h"

const char* EventCodeName(int32_t code) {
  switch (code) {
    case kEventAudioCaptureSuccess:
      return "audio_capture_success";
    case kEventAudioCaptureFailed:
      return "audio_capture_failed";
    case kEventVideoCaptureSuccess:
      return "video_capture_success";
    case kEventVideoCaptureFailed:
      return "video_capture_failed";
    case kEventCreateVideoEncoderSuccess:
      return "create_vdieo_encoder_success";
    case kEventEncodeFailed:
      return "encode_failed";
    case kEventFirstEncodeCost:
      return "first_encode_cost";
    case kEventRenderFailed:
      return "render_failed";
    case kEventRenderCost:
      return "render_cost";
    case kEventRenderModeOut:
      return "render_mode_out";
    case kEventRenderModeIn:
      return "render_mode_in";
    case kEventDecodeCreate:
      return "decode_create";
    case kEventDecodeFailed:
      return "decode_failed";
    case kEventDecodeFirstCost:
      return "decode first cost";
    case kEventSubscribeVideo:
      return "subscribe_video";
    case kEventUnsubscribeVideo:
      return "unsubscribe_video";
    case kEventSubscribeAudio:
      return "subscribe_audio";
    case kEventUnsubscribeAudio:
      return "unsubscribe_audio";
    case kEventPermissionChange:
      return "permission_change";
    case kEventSignalEvent:
      return "signal_event";
    case kEventEngineError:
      return "engine_error";
    case kEventIcePair:
      return "ice_pair";
    case kEventIceConnect:
      return "ice_connect";
    case kEventIceSuccess:
      return "ice_success";
    case kEventIceFailed:
      return "ice_failed";
    case kEventIceDisconnect:
      return "ice_disconnect";
    case kEventIceReconnect:
      return "ice_reconnect";
    case kEventRtcSignalConnect:
      return "rtc_signal_connect";
    case kEventRtcSignalConnected:
      return "rtc_signal_connected";
    case kEventRtcSignalFailed:
      return "rtc_signal_failed";
    case kEventRtcSignalDisconnect:
      return "rtc_signal_disconnect";
    case kEventRtcSignalReconnect:
      return "rtc_signal_reconnect";
    case kEventRtcSignalRecover:
      return "rtc_signal_recover";
    case kEventRtcPushStreamStart:
      return "rtc_push_stream_start";
    case kEventRtcPushStreamSuccess:
      return "rtc_push_stream_success";
    case kEventRtcPushStreamFailed:
      return "rtc_push_stream_failed";
    case kEventRtcPullStreamStop:
      return "rtc_pull_steam_stop";
    case kEventRtcPullStreamSuccess:
      return "rtc_pull_stream_success";
    case kEventRtcPullStreamFailed:
      return "rtc_pull_stream_failed";
    case kEventRtcLackBandwidth:
      return "rtc_lack_band_with";
    case kEventSdkInit:
      return "sdk_init";
    case kEventConfigReport:
      return "config_report";
    case kEventUserOperation:
      return "user_operation";
    default:
      return "name unknow";
  }
}

const char* StreamTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "audio";
    case 2:
      return "video";
    case 4:
      return "screen";
    default:
      return "unknow";
  }
}

void EventInfo::SetAttr(const std::string& key, const std::string& value) { attrs[key] = value; }

void EventInfo::SetAttr(const std::string& key, int32_t value) { attrs[key] = std::to_string(value); }

void EventInfo::SetAttr(const std::string& key, uint32_t value) { attrs[key] = std::to_string(value); }

void EventInfo::AttrToJson() {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_CreateObject(), &cJSON_Delete);
  if (!object) return;
  for (const auto& [key, value] : attrs) cJSON_AddStringToObject(object.get(), key.c_str(), value.c_str());
  char* text = cJSON_Print(object.get());
  if (!text) return;
  Attr = text;
  cJSON_free(text);
}
