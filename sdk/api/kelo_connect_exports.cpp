// Connecting and disconnecting windows, and binding windows to slots.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "api/export_frame.h"
#include "api/topic_id.h"
#include "common/system_helpers.h"
#include "common/kelo_thread.h"
#include "common/outside_json.h"
#include "common/system_helpers.h"
#include "common/text_helpers.h"
#include "kelo_remote.h"
#include "manager/core/kelo_manager_interface.h"
#include "outside_text.h"
#include "signal/kelo_signal_client.h"

// The arguments are tested before the lock is taken, so a refused call neither waits nor touches
// the manager. num goes to ConnectPeer as given, and -1 tells it that no engine variant was
// determined. The log line is written after the call, so it shows the arrays as ConnectPeer left
// them.
KELO_API int KELO_connect(const char* gwid, const char* record_config, int num, int streams_id[],
                          int window_fds[]) {
  if (NullParam("KELO_connect", "gwid", gwid) || NullParam("KELO_connect", "streams_id", streams_id) ||
      NullParam("KELO_connect", "window_fds", window_fds)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_connect", gwid)) return KELO_ERR_INVALID_ARGS;
  const std::string record = record_config ? record_config : "";
  // Held until the return, so the manager lookup and the connection run as one step towards other
  // code that takes g_init_mutex.
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_connect");
  const int ret = manager->ConnectPeer(gwid, record, num, streams_id, window_fds, -1);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                   "[CALL]KELO_connect, gwid=" << gwid << ", record_config=" << record << ", streams=" << num
                                               << ", stream_ids=" << FormatIntArray(streams_id, num)
                                               << ", conn_fds=" << FormatIntArray(window_fds, num)
                                               << ", ret=" << ret);
  return ret;
}

namespace {

// What the service knows of a gateway: its software generation and the engine variant it needs
// (-1 none, 0 "server", 1 "server2").
struct GatewayKind {
  // Stays 0 when nothing is known of the gateway, which is below the 3 that KELO_connectField
  // tests for.
  int32_t generation = 0;
  int32_t engine_variant = -1;
};

// The engine variants ConnectPeer takes: "server" and "server2".
constexpr int32_t kEngineVariantServer = 0;
constexpr int32_t kEngineVariantServer2 = 1;

// "server2" for a version ending in 'p', "server" for one ending in 's', else `otherwise`.
int32_t VariantOfVersion(const std::string& version, int32_t otherwise) {
  // Needed before back(), which is undefined on an empty string.
  if (version.empty()) return otherwise;
  if (version.back() == 'p') return kEngineVariantServer2;
  if (version.back() == 's') return kEngineVariantServer;
  return otherwise;
}

// Every element of the local list's "gateways" for this gateway, in order: the last one sets the
// generation, the last one ending in 'p' or 's' the variant.
void ReadLocalGatewayList(const std::string& list, const char* gwid, GatewayKind* kind) {
  if (list.empty()) return;
  cJSON* root = ParseOutsideJson(list.c_str(), "gateway list");
  if (!root) return;
  const cJSON* element = nullptr;
  // The loop runs zero times when "gateways" is missing, so that case needs no test of its own and
  // still reaches the delete.
  cJSON_ArrayForEach(element, cJSON_GetObjectItem(root, "gateways")) {
    const cJSON* id = cJSON_GetObjectItem(element, "deviceID");
    const cJSON* version = cJSON_GetObjectItem(element, "version");
    // cJSON_IsString is false for null, so an element lacking either key is skipped. The id must
    // match gwid exactly, including letter case.
    if (!cJSON_IsString(id) || !cJSON_IsString(version) || std::strcmp(id->valuestring, gwid) != 0) continue;
    kind->generation = GetVersion(version->valuestring);
    // Passing the current variant as the fallback keeps an earlier find. If the gateway is listed
    // with "a1p" and then "a2", the variant stays 1 from the first while the generation comes from
    // the second.
    kind->engine_variant = VariantOfVersion(version->valuestring, kind->engine_variant);
  }
  cJSON_Delete(root);
}

// Asks the local list first and sends the second query only when that list gave no variant. A
// nonempty reply then replaces the generation as well; an empty one leaves the local generation in
// place with variant -1.
GatewayKind QueryGatewayKind(KeloSignalClient& client, const char* gwid) {
  GatewayKind kind;
  const std::string list = client.GetLocalGwList();
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kSignal,
                   "[CALL]KELO_connectPeer, GetLocalGwList res=" << logtext::Outside(list));
  ReadLocalGatewayList(list, gwid, &kind);
  if (kind.engine_variant != -1) return kind;
  const std::string reply = client.GetGwVersion(gwid);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kSignal,
                   "[CALL]KELO_connectPeer, GetGwList res=" << logtext::Outside(reply));
  if (!reply.empty()) {
    kind.generation = GetVersion(reply);
    kind.engine_variant = VariantOfVersion(reply, -1);
  }
  return kind;
}

}  // namespace

KELO_API int KELO_connectField(const char* gwid, int num, int streams_id[], int window_fds[], int compatible,
                               const char* record_config) {
  if (NullParam("KELO_connectField", "gwid", gwid) ||
      NullParam("KELO_connectField", "streams_id", streams_id) ||
      NullParam("KELO_connectField", "window_fds", window_fds)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_connectField", gwid)) return KELO_ERR_INVALID_ARGS;
  const std::string record = record_config ? record_config : "";
  std::lock_guard<std::mutex> lock(g_init_mutex);
  // The defaults stand when compatible is not 1 or there is no signal client: the version flag is
  // then false and ConnectPeer gets -1, as in KELO_connect.
  GatewayKind kind;
  if (compatible == 1) {
    if (auto client = CurrentSignalClient()) kind = QueryGatewayKind(*client, gwid);
  }
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_compatible_connect");
  // Set on every call and before ConnectPeer, so a true left by an earlier gateway does not carry
  // over to this one.
  manager->SetGatewayVersionFlag(kind.generation >= 3);
  const int ret = manager->ConnectPeer(gwid, record, num, streams_id, window_fds, kind.engine_variant);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                   "[CALL]KELO_connect, gwid=" << gwid << ", record_config=" << record << ", streams=" << num
                                               << ", stream_ids=" << FormatIntArray(streams_id, num)
                                               << ", conn_fds=" << FormatIntArray(window_fds, num)
                                               << ", compatible=" << compatible << ", ret=" << ret);
  return ret;
}

// Checks for a manager on the calling thread, then does the work as a task on g_globle_thread,
// whose result is returned. Without a manager the call ends before anything is queued.
KELO_API int KELO_disconnect(int window_fds[], int num) {
  if (NullParam("KELO_disconnect", "window_fd", window_fds)) return KELO_ERR_NULL_PARAM;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_disconnect");
  // The task gets its own copy of the window list. A count of zero or less gives an empty vector,
  // which avoids forming an end pointer before the start.
  std::vector<int32_t> fds(window_fds, window_fds + (num > 0 ? num : 0));
  // Gives up this thread's reference before the Sync call, so that waiting here does not keep the
  // manager alive if a destruction runs first.
  manager.reset();
  // The task looks the manager up again when it runs: a destruction queued before it may have
  // dropped it meanwhile.
  const int ret = g_globle_thread->Sync(
      [fds, num]() -> int {
        auto current = CurrentManager();
        if (!current) return NotInit("KELO_disconnect");
        // The list stays given when it names no window: a negative count is refused, not "all".
        static const int32_t kNoWindow = -1;
        // data() of an empty vector may be null, and a null list is what KELO_disconnectAll passes
        // to mean all windows; the dummy element keeps the two apart. num is passed unchanged, so
        // a count of -2 arrives as -2.
        const int result = current->DisconnectPeer(fds.empty() ? &kNoWindow : fds.data(), num);
        KELO_LOG_TAG_OWN(
            kLogKey, LogTag::kDisconnect,
            "[CALL]KELO_disconnect, conn_fds=" << FormatIntArray(fds.data(), static_cast<int>(fds.size()))
                                               << ", num=" << num << ", ret=" << result);
        return result;
      },
      "KELO_disconnect:520", KELO_ERR_FAILED);
  return ret;
}

// Takes the same route as KELO_disconnect, with the manager dropped here and looked up again in
// the task, but needs no list to copy.
KELO_API int KELO_disconnectAll(void) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_disconnectAll");
  manager.reset();
  const int ret = g_globle_thread->Sync(
      []() -> int {
        auto current = CurrentManager();
        if (!current) return NotInit("KELO_disconnectAll");
        // The null list with count 0 selects every window.
        const int result = current->DisconnectPeer(nullptr, 0);
        KELO_LOG_TAG_OWN(kLogKey, LogTag::kDisconnect, "[CALL]KELO_disconnectAll, ret=" << result);
        return result;
      },
      "KELO_disconnectAll:534", KELO_ERR_FAILED);
  return ret;
}

// Returns nothing, so a caller learns of a refusal only from the log. The work is done directly on
// the calling thread, not as a task on g_globle_thread.
KELO_API void KELO_setWindows(int window_fds[], void* windows[], int num) {
  if (NullParam("KELO_setWindows", "window_fd", window_fds) ||
      NullParam("KELO_setWindows", "windows", windows)) {
    return;
  }
  auto manager = CurrentManager();
  if (!manager) {
    // Called for its log line alone; the error code it returns has nowhere to go.
    NotInit("KELO_setWindows");
    return;
  }
  manager->SetWindows(window_fds, windows, num);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit,
                   "[CALL]KELO_setWindows, conn_fds=" << FormatIntArray(window_fds, num) << ", num=" << num);
}
