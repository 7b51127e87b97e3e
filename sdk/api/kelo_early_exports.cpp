// Exports available before the session core exists.
#include "common/sdk_logger.h"
#include "kelo_remote.h"

KELO_API const char* KELO_getVersion(void) { return "v2.4.0_r155"; }

KELO_API int KELO_registerLogCallback(void* user_data, LogCallbackFn cb) {
  // The line goes to the callback registered before this call (and to the files when on).
  KELO_LOG_TAG(kLogKey, LogTag::kInit, "[CALL]KELO_registerLogCallback");
  SdkLogger::Instance().SetLogCallback(user_data, cb);
  return 1;
}
