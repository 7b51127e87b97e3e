#pragma once
// The two gates every exported call passes, and its call line:
//   if (NullParam("KELO_audioMute", "gwid", gwid)) return KELO_ERR_NULL_PARAM;
//   auto manager = CurrentManager();
//   if (!manager) return NotInit("KELO_audioMute");
#include <cstdint>
#include <memory>

#include "api/process_state.h"
#include "common/sdk_logger.h"
#include "kelo_remote.h"

// True (after the line "[CALL]<name>, param <param> is null", level 3) when value is null.
inline bool NullParam(const char* name, const char* param, const void* value) {
  if (value) return false;
  KELO_LOG_OWN(kLogError, "[CALL]" << name << ", param " << param << " is null");
  return true;
}

// Logs "[CALL]<name>, NOT INIT" (level 3) and returns KELO_ERR_NOT_INIT.
inline int32_t NotInit(const char* name) {
  KELO_LOG_OWN(kLogError, "[CALL]" << name << ", NOT INIT");
  return KELO_ERR_NOT_INIT;
}
