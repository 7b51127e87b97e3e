#pragma once
// The report event codes the library sends to the service, their names, and the media-type names.
#include <cstdint>

enum EventCode : int32_t {
  kEventAudioCaptureSuccess = 101001,
  kEventAudioCaptureFailed = 101002,
  kEventVideoCaptureSuccess = 101003,
  kEventVideoCaptureFailed = 101004,
  kEventCreateVideoEncoderSuccess = 102001,
  kEventEncodeFailed = 102002,
  kEventFirstEncodeCost = 102003,
  kEventRenderCreate = 103001,
  kEventRenderFailed = 103002,
  kEventRenderCost = 103003,
  kEventRenderModeOut = 103004,
  kEventRenderModeIn = 103005,
  kEventDecodeCreate = 104001,
  kEventDecodeFailed = 104002,
  kEventDecodeFirstCost = 104003,
  kEventSubscribeVideo = 105001,
  kEventUnsubscribeVideo = 105002,
  kEventSubscribeAudio = 105101,
  kEventUnsubscribeAudio = 105102,
  kEventPermissionChange = 105200,
  kEventSignalEvent = 105300,
  kEventEngineError = 105400,
  kEventIcePair = 106001,
  kEventIceConnect = 106002,
  kEventIceSuccess = 106003,
  kEventIceFailed = 106004,
  kEventIceDisconnect = 106005,
  kEventIceReconnect = 106006,
  kEventRtcSignalConnect = 106100,
  kEventRtcSignalConnected = 106101,
  kEventRtcSignalFailed = 106102,
  kEventRtcSignalDisconnect = 106103,
  kEventRtcSignalReconnect = 106104,
  kEventRtcSignalRecover = 106105,
  kEventRtcPushStreamStart = 106200,
  kEventRtcPushStreamSuccess = 106201,
  kEventRtcPushStreamFailed = 106202,
  kEventRtcPullStreamStop = 106203,
  kEventRtcPullStreamSuccess = 106301,
  kEventRtcPullStreamFailed = 106302,
  kEventRtcLackBandwidth = 106403,
  kEventSdkInit = 107001,
  kEventConfigReport = 107201,
  kEventUserOperation = 108000,
};

// The name of a report event code; "name unknow" for a code not in the table.
const char* EventCodeName(int32_t code);
// "audio" (1), "video" (2), "screen" (4); "unknow" for any other media channel type.
const char* StreamTypeName(int32_t type);
