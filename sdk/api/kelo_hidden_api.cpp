// The API functions that the library builds but does not export.
#include "api/kelo_hidden_api.h"

#include <cstring>

#include "api/export_frame.h"
#include "api/topic_id.h"

// Passes extension render content, a send-threshold callback and a remote-shell request on to the
// current manager, under the same missing-manager check as the exported calls. Functions with a
// result return what NotInit gives when there is no manager; the void ones just call it and leave.
// Only the remote-shell request checks its pointers and gateway id; the content pointer is
// forwarded as it is.
int KELO_addExtensionRenderContent(int conn_fd, int value, void* content, int a1, int a2, int a3, int a4,
                                   int a5, int a6, int a7, int a8, int a9) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_addExtensionRenderContent");
  return manager->AddExtensionRenderContent(conn_fd, value, content, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

int KELO_modifyExtensionRenderContent(int conn_fd, int value1, int value2, void* content, int a1, int a2,
                                      int a3, int a4, int a5, int a6, int a7, int a8, int a9) {
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_modifyExtensionRenderContent");
  // Takes two values where the add call takes one; the content and the nine numbers after it keep
  // the same order.
  return manager->ModifyExtensionRenderContent(conn_fd, value1, value2, content, a1, a2, a3, a4, a5, a6, a7,
                                               a8, a9);
}

void KELO_deleteExtendionRenderContent(int conn_fd, int value) {
  auto manager = CurrentManager();
  if (!manager) {
    NotInit("KELO_deleteExtendionRenderContent");
    return;
  }
  manager->DeleteExtensionRenderContent(conn_fd, value);
}

void KELO_registerOnDataChannelSendThreshold(void* user_data, DataChannelSendThresholdCallbackFn cb) {
  auto manager = CurrentManager();
  if (!manager) {
    NotInit("KELO_registerOnDataChannelSendThreshold");
    return;
  }
  // The pair is stored in the manager and replaces any earlier one. It goes away with that
  // manager, so the application must register again after KELO_destroy and a new initialisation.
  manager->dc_send_threshold_cb = {user_data, cb};
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kInit, "[CALL]KELO_registerOnDataChannelSendThreshold");
}

int KELO_remoteSSH(const char* gwid, int streams_id, const char* config) {
  if (NullParam("KELO_remoteSSH", "gwid", gwid) || NullParam("KELO_remoteSSH", "config", config)) {
    return KELO_ERR_NULL_PARAM;
  }
  if (RefusedGatewayId("KELO_remoteSSH", gwid)) return KELO_ERR_INVALID_ARGS;
  auto manager = CurrentManager();
  if (!manager) return NotInit("KELO_remoteSSH");
  // The null checks above also cover the strlen in the log line below.
  const int ret = manager->SendRemoteSSH(gwid, streams_id, config);
  // The configuration travels enciphered; the line shows its length, never the text.
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kConnect,
                   "[CALL]KELO_remoteSSH, gwid=" << gwid << ", streams_id=" << streams_id << ", config_len="
                                                 << std::strlen(config) << ", ret=" << ret);
  return ret;
}
