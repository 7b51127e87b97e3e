// The callback registrations: the log callback lives in the logger record, every other pair in
// the session manager (and goes with it).
#include "api/export_frame.h"
#include "kelo_remote.h"
#include "manager/core/kelo_manager_interface.h"

namespace {

// Stores (user_data, cb) into the manager's pair when a manager exists; else the NOT INIT line.
template <typename Fn, typename Store>
void RegisterInManager(const char* name, Store store) {
  auto manager = CurrentManager();
  if (!manager) {
    NotInit(name);
    return;
  }
  store(*manager);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "[CALL]" << name);
}

}  // namespace

#define KELO_REGISTER_PAIR(export_name, FnType, member)                                                    \
  KELO_API void export_name(void* user_data, FnType cb) {                                                  \
    RegisterInManager<FnType>(#export_name, [&](KeloManagerInterface& m) { m.member = {user_data, cb}; }); \
  }

KELO_API int KELO_registerLogCallback(void* user_data, LogCallbackFn cb) {
  // The line goes to the callback registered before this call (and to the files when on).
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "[CALL]KELO_registerLogCallback");
  SdkLogger::Instance().SetLogCallback(user_data, cb);
  return KELO_OK;
}

KELO_API void KELO_registerRemoteFrameCallback(void* user_data, RemoteFrameCallbackFn cb, int format) {
  RegisterInManager<RemoteFrameCallbackFn>("KELO_registerRemoteFrameCallback", [&](KeloManagerInterface& m) {
    m.SetFrameOutput(user_data, cb, format);
  });
}

KELO_REGISTER_PAIR(KELO_registerRemoteEncodedFrameCallback, RemoteEncodedFrameCallbackFn,
                   remote_encoded_frame_cb)
KELO_REGISTER_PAIR(KELO_registerVideotimeCallback, VideotimeCallbackFn, videotime_cb)
KELO_REGISTER_PAIR(KELO_registerLatencyCallback, LatencyCallbackFn, latency_cb)
KELO_REGISTER_PAIR(KELO_registerReportDataCallback, ReportDataCallbackFn, report_data_cb)
KELO_REGISTER_PAIR(KELO_registerOnState, StateCallbackFn, state_cb)
KELO_REGISTER_PAIR(KELO_registerOnMediaState, MediaStateCallbackFn, media_state_cb)
KELO_REGISTER_PAIR(KELO_registerOnMediaStateInfo, MediaStateInfoCallbackFn, media_state_info_cb)
KELO_REGISTER_PAIR(KELO_registerOnAudioMediaStateInfo, AudioMediaStateInfoCallbackFn,
                   audio_media_state_info_cb)
KELO_REGISTER_PAIR(KELO_registerAllLatencyCallback, AllLatencyCallbackFn, all_latency_cb)
KELO_REGISTER_PAIR(KELO_registerOnDiagReport, DiagReportCallbackFn, diag_report_cb)
KELO_REGISTER_PAIR(KELO_registerOnOperationPermissionState, PermissionStateCallbackFn, permission_state_cb)
KELO_REGISTER_PAIR(KELO_registerFieldSideNetworkState, FieldSideNetworkStateCallbackFn,
                   field_side_network_state_cb)

KELO_API int KELO_registerSignalStateCallback(void* user_data, SignalStateCallbackFn cb) {
  SetSignalStateCallback({user_data, cb});
  return KELO_OK;
}
