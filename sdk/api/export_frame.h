#pragma once
// The two gates every exported call passes, and its call line:
//   if (NullParam("KELO_audioMute", "gwid", gwid)) return kStatusNullParam;
//   auto manager = CurrentManager();
//   if (!manager) return NotInit("KELO_audioMute");
#include <cstdint>
#include <memory>

#include "api/process_state.h"
#include "common/sdk_logger.h"

constexpr int32_t kStatusNullParam = static_cast<int32_t>(0xfefffffe);
constexpr int32_t kStatusNotInitialised = static_cast<int32_t>(0xff000001);
constexpr int32_t kStatusRepeatInit = static_cast<int32_t>(0xfdfffff8);
constexpr int32_t kStatusSignalStart = static_cast<int32_t>(0xfdfffff9);
constexpr int32_t kStatusExternAudio = static_cast<int32_t>(0xfd000001);
constexpr int32_t kStatusPushArgs = static_cast<int32_t>(0xff100000);

// True (after the line "[CALL]<name>, param <param> is null", level 3) when value is null.
inline bool NullParam(const char* name, const char* param, const void* value) {
  if (value) return false;
  KELO_LOG(kLogError, "[CALL]" << name << ", param " << param << " is null");
  return true;
}

// Logs "[CALL]<name>, NOT INIT" (level 3) and returns 0xff000001.
inline int32_t NotInit(const char* name) {
  KELO_LOG(kLogError, "[CALL]" << name << ", NOT INIT");
  return kStatusNotInitialised;
}
