// Server-mode manager: the stream announcement to a gateway, {"type":N,"streams":[ids]} without
// spaces on MQTT envelope 14.
#include "common/sdk_logger.h"
#include "log_text.h"
#include "manager/kelo_manager_server.h"
#include "manager/manager_json.h"

namespace {

// The envelope number goes to SendSignalMessage apart from the JSON text; the "type" field inside
// the message is the caller's own value.
constexpr int32_t kEnvelopeStreamAnnouncement = 14;

}  // namespace

// With no stream ids in the registry nothing is sent. Type 1 with ids 0 and 2 prints as
// {"type":1,"streams":[0,2]}.
void KeloManagerServer::SendPubStream(const std::string& gwid, int32_t type) {
  const std::vector<int32_t> ids = registry_.GetStreamIds(gwid);
  if (ids.empty()) return;
  ManagerJson message(cJSON_CreateObject());
  cJSON_AddNumberToObject(message.get(), "type", type);
  cJSON* streams = cJSON_AddArrayToObject(message.get(), "streams");
  for (int32_t id : ids) cJSON_AddItemToArray(streams, cJSON_CreateNumber(id));
  char* printed = cJSON_PrintUnformatted(message.get());
  // Printing returns null on failure, which std::string cannot take. The copy lets the buffer be
  // freed before the send.
  const std::string text = printed ? printed : "";
  cJSON_free(printed);
  SendSignalMessage(gwid, text, kEnvelopeStreamAnnouncement);
  KELO_LOG(kLogInfo, "SendPubStream succ type=" << type << ", msg=" << text << ", gwid=" << logtext::Escaped(gwid));
}
