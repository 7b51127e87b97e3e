#pragma once
// The C interface of libkelo_remote.so, as an operator console calls it.
#include "kelo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log callback: (user data, log line without time stamp or line end, level 1 info, 2 warning, 3 error). */
typedef void (*LogCallbackFn)(void* user_data, const char* text, int level);

/* The SDK version text. Valid until the library is unloaded; needs no initialisation. */
KELO_API const char* KELO_getVersion(void);

/* Registers the process-wide log callback; allowed before initialisation. Always returns 1. */
KELO_API int KELO_registerLogCallback(void* user_data, LogCallbackFn cb);

#ifdef __cplusplus
}
#endif
