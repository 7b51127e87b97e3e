// Connecting and disconnecting windows, and binding windows to slots.
#include "api/export_frame.h"
#include "common/kelo_thread.h"
#include "common/text_helpers.h"
#include "kelo_remote.h"
#include "manager/kelo_manager_interface.h"

KELO_API int KELO_connect(const char* gwid, const char* record_config, int num, int streams_id[], int window_fds[]) {
  if (NullParam("KELO_connect", "gwid", gwid) || NullParam("KELO_connect", "streams_id", streams_id) ||
      NullParam("KELO_connect", "window_fds", window_fds)) {
    return kStatusNullParam;
  }
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_connect");
  const int ret = manager->ConnectPeer(gwid, record_config ? record_config : "", num, streams_id, window_fds, -1);
  KELO_LOG_TAG(kLogKey, LogTag::kConnect,
               "[CALL]KELO_connect, gwid=" << gwid << ", num=" << num << ", streams_id="
                                           << FormatIntArray(streams_id, num) << ", window_fds="
                                           << FormatIntArray(window_fds, num) << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_connectField(const char* gwid, int num, int streams_id[], int window_fds[], int compatible,
                               const char* record_config) {
  if (NullParam("KELO_connectField", "gwid", gwid) || NullParam("KELO_connectField", "streams_id", streams_id) ||
      NullParam("KELO_connectField", "window_fds", window_fds)) {
    return kStatusNullParam;
  }
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_compatible_connect");
  const int ret = manager->ConnectPeer(gwid, record_config ? record_config : "", num, streams_id, window_fds, -1);
  KELO_LOG_TAG(kLogKey, LogTag::kConnect,
               "[CALL]KELO_connect, gwid=" << gwid << ", num=" << num << ", streams_id="
                                           << FormatIntArray(streams_id, num) << ", window_fds="
                                           << FormatIntArray(window_fds, num) << ", compatible=" << compatible
                                           << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_disconnect(int window_fds[], int num) {
  if (NullParam("KELO_disconnect", "window_fd", window_fds)) return kStatusNullParam;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_disconnect");
  std::vector<int32_t> fds(window_fds, window_fds + (num > 0 ? num : 0));
  manager.reset();
  // The task looks the manager up again when it runs: a destruction queued before it may have
  // dropped it meanwhile.
  const int ret = g_globle_thread->Sync(
      [fds, num]() -> int {
        auto current = CurrentManager();
        if (!current) return NotInit("KELO_disconnect");
        return current->DisconnectPeer(fds.empty() ? nullptr : fds.data(), num);
      },
      "KELO_disconnect:520", -1);
  KELO_LOG_TAG(kLogKey, LogTag::kDisconnect,
               "[CALL]KELO_disconnect, window_fds=" << FormatIntArray(window_fds, num) << ", ret=" << ret);
  return ret;
}

KELO_API int KELO_disconnectAll(void) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_disconnectAll");
  manager.reset();
  const int ret = g_globle_thread->Sync(
      []() -> int {
        auto current = CurrentManager();
        if (!current) return NotInit("KELO_disconnectAll");
        return current->DisconnectPeer(nullptr, 0);
      },
      "KELO_disconnectAll:534", -1);
  KELO_LOG_TAG(kLogKey, LogTag::kDisconnect, "[CALL]KELO_disconnectAll, ret=" << ret);
  return ret;
}

KELO_API void KELO_setWindows(int window_fds[], void* windows[], int num) {
  if (NullParam("KELO_setWindows", "window_fd", window_fds) || NullParam("KELO_setWindows", "windows", windows)) {
    return;
  }
  auto manager = CurrentManager();
  if (!manager) {
    NotInit("KELO_setWindows");
    return;
  }
  manager->SetWindows(window_fds, windows, num);
  KELO_LOG_TAG(kLogKey, LogTag::kInit,
               "[CALL]KELO_setWindows, window_fds=" << FormatIntArray(window_fds, num) << ", num=" << num);
}
