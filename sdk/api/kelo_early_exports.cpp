// Exports available before the session core exists.
#include "kelo_remote.h"

namespace {
LogCallbackFn g_log_cb = nullptr;
void* g_log_user = nullptr;
}  // namespace

KELO_API const char* KELO_getVersion(void) { return "v2.4.0_r155"; }

KELO_API int KELO_registerLogCallback(void* user_data, LogCallbackFn cb) {
  g_log_user = user_data;
  g_log_cb = cb;
  return 1;
}
