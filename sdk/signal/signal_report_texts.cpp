#include "signal/signal_report_texts.h"
#include "common/outside_json.h"
#include "common/version_forms.h"

#include <cjson/cJSON.h>

#include <memory>

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The parsed reply when it is a JSON object whose "Code" is a number with the integer value 0.
JsonPtr ParseSuccessfulReply(const std::string& reply) {
  JsonPtr root(ParseOutsideJson(reply.c_str(), "service reply"));
  if (!root || !cJSON_IsObject(root.get())) return nullptr;
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "Code");
  if (!cJSON_IsNumber(code) || code->valueint != 0) return nullptr;
  return root;
}

void CopyString(const cJSON* from, const char* key, cJSON* to, const char* to_key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(from, key);
  if (cJSON_IsString(item) && item->valuestring) cJSON_AddStringToObject(to, to_key, item->valuestring);
}

void CopyInt(const cJSON* from, const char* key, cJSON* to) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(from, key);
  if (cJSON_IsNumber(item)) cJSON_AddNumberToObject(to, key, item->valueint);
}

}  // namespace

std::string ReportVersionText(const std::string& version) {
  if (version.size() <= 2) return version;
  const std::string_view found = FirstDottedNumber(version);
  return found.empty() ? version : std::string(found);
}

const char* EventLevelName(int level) {
  switch (level) {
    case 1:
      return "Debug";
    case 2:
      return "Info";
    case 3:
      return "Warn";
    case 4:
      return "Error";
    default:
      return "Trace";
  }
}

int StreamIdFromSession(const std::string& session_id) {
  if (session_id.empty()) return 0;
  const char last = session_id.back();
  return (last >= '0' && last <= '9') ? last - '0' : 0;
}

const char* SdkModeFromVersion(const std::string& version) {
  if (!version.empty() && version.back() == 'p') return "server2";
  if (!version.empty() && version.back() == 's') return "server";
  return "p2p";
}

std::string BuildGatewayInfo(const std::string& reply) {
  JsonPtr root = ParseSuccessfulReply(reply);
  if (!root) return "";
  JsonPtr info(cJSON_CreateObject());
  if (!info) return "";
  cJSON_AddNumberToObject(info.get(), "ret", cJSON_GetObjectItemCaseSensitive(root.get(), "Code")->valueint);
  CopyString(root.get(), "Message", info.get(), "msg");
  for (const char* key : {"deviceID", "name", "type", "status"}) CopyString(root.get(), key, info.get(), key);
  CopyInt(root.get(), "streams", info.get());
  CopyInt(root.get(), "timestamp", info.get());
  const cJSON* ver = cJSON_GetObjectItemCaseSensitive(root.get(), "Ver");
  if (cJSON_IsString(ver) && ver->valuestring) {
    cJSON_AddStringToObject(info.get(), "version", ver->valuestring);
    cJSON_AddStringToObject(info.get(), "sdk_mode", SdkModeFromVersion(ver->valuestring));
  }
  CopyInt(root.get(), "ability", info.get());
  char* printed = cJSON_Print(info.get());
  if (!printed) return "";
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

std::string GatewayVersionFromReply(const std::string& reply) {
  JsonPtr root = ParseSuccessfulReply(reply);
  if (!root) return "";
  const cJSON* ver = cJSON_GetObjectItemCaseSensitive(root.get(), "Ver");
  if (!cJSON_IsString(ver) || !ver->valuestring) return "";
  return ver->valuestring;
}
