// The diagnosis reply's check and the report's JSON text.
#include "manager/core/diagnosis_report.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>

#include "common/outside_json.h"
#include "common/sdk_logger.h"
#include "outside_text.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Puts one text into both the warning line and diag_error, replacing any text copied there from
// the reply, and returns the failure code so that a check can end with `return Fail(...)`.
int32_t Fail(DiagnosisSummary& summary, const char* text, const std::string& reply) {
  KELO_LOG(kLogWarning, "CheckDiagnosis, " << text << ",msg=" << logtext::Outside(reply));
  summary.diag_error = text;
  return KELO_ERR_DIAG_FAILED;
}

// The null test comes first because a cJSON lookup gives null for a missing key; after true,
// valuestring can be read as a C string.
bool IsText(const cJSON* item) { return item && cJSON_IsString(item) && item->valuestring; }

// A JSON number as int32, clamped, so huge or fractional values cannot overflow the cast.
int32_t ToInt32(const cJSON* item) {
  // A missing or non-number item counts as 0 instead of failing, so the array [3,"x",5] becomes 3,
  // 0, 5.
  if (!item || !cJSON_IsNumber(item)) return 0;
  const double v = item->valuedouble;
  // NaN is the one value unequal to itself; it would pass both range tests below and make the cast
  // undefined.
  if (!(v == v)) return 0;
  // The bounds are inclusive, so the final cast sees values strictly inside the range: 3e9 gives
  // 2147483647, while 2.9 is cut to 2.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(v);
}

// Gives one entry per element whatever its type, so positions in the series are kept; an empty
// array gives an empty vector.
std::vector<int32_t> IntArray(const cJSON* array) {
  std::vector<int32_t> out;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array) out.push_back(ToInt32(element));
  return out;
}

// Copies one "result" element into its window's item, or skips it with its warning line.
void TakeStream(const cJSON* element, const std::string& reply,
                const std::vector<std::pair<int32_t, int32_t>>& entries, FindWindowFn find_window,
                DiagnosisSummary& summary) {
  // A fault found here drops this element alone: the function returns nothing, so the remaining
  // elements are still taken and the reply stays accepted.
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(element, "stream_id");
  const cJSON* field = cJSON_GetObjectItemCaseSensitive(element, "field");
  if (!id || !cJSON_IsNumber(id) || !field || !cJSON_IsObject(field)) {
    KELO_LOG(kLogWarning, "CheckDiagnosis, stream parse error ,msg=" << reply);
    return;
  }
  const int32_t stream_id = ToInt32(id);
  const int32_t window = find_window(stream_id, entries);
  if (window < 0) {
    KELO_LOG(kLogWarning, "CheckDiagnosis, can not find streamid=" << stream_id << ",msg=" << reply);
    return;
  }
  static const char* const kTexts[] = {"field_mode",     "signal_connect", "media_connect",
                                       "video_transfer", "video_encode",   "video_capture"};
  static const char* const kArrays[] = {"lost", "fps", "bps", "rtt"};
  // Both key loops finish before the first write, so an item is either filled completely or left
  // as it was, never half updated.
  for (const char* key : kTexts) {
    if (!IsText(cJSON_GetObjectItemCaseSensitive(field, key))) {
      KELO_LOG(kLogWarning, "CheckDiagnosis, streamid=" << stream_id << ",parse error"
                                                        << ",msg=" << reply);
      return;
    }
  }
  for (const char* key : kArrays) {
    if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(field, key))) {
      KELO_LOG(kLogWarning, "CheckDiagnosis, streamid=" << stream_id << ",parse error"
                                                        << ",msg=" << reply);
      return;
    }
  }
  // These lambdas use the lookup result without a null test and rely on the loops above, so a key
  // read through them must also be listed in kTexts or kArrays.
  auto text = [field](const char* key) {
    return std::string(cJSON_GetObjectItemCaseSensitive(field, key)->valuestring);
  };
  auto array = [field](const char* key) { return IntArray(cJSON_GetObjectItemCaseSensitive(field, key)); };
  // The map hands back the item RunDiagnosis already made for this window, so the operator-side
  // values in it survive. A second element for the same window overwrites the first one's values.
  DiagnosisItem& item = summary.items[window];
  item.has_field = true;
  item.stream_id = stream_id;
  item.field_mode = text("field_mode");
  // The reply's signal_connect goes to the field_ member because the plain signal_connect member
  // holds the operator side's own verdict.
  item.field_signal_connect = text("signal_connect");
  item.field_media_connect = text("media_connect");
  item.field_video_transfer = text("video_transfer");
  item.video_encode = text("video_encode");
  item.video_capture = text("video_capture");
  item.field_lost = array("lost");
  item.field_fps = array("fps");
  item.field_bps = array("bps");
  item.field_rtt = array("rtt");
}

// The returned array has no owner yet; the caller must attach it to a tree, which then frees it
// with its root.
cJSON* IntArrayJson(const std::vector<int32_t>& values) {
  cJSON* array = cJSON_CreateArray();
  for (int32_t v : values) cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
  return array;
}

}  // namespace

// Works from the whole message down to single streams: a fault at the top level rejects the reply
// through Fail, while a faulty "result" element is merely skipped by TakeStream.
int32_t CheckDiagnosisReply(const std::string& reply, int64_t t,
                            const std::vector<std::pair<int32_t, int32_t>>& entries, FindWindowFn find_window,
                            DiagnosisSummary& summary) {
  if (reply.empty()) return Fail(summary, "field message is empty.", reply);
  // The tree is freed on every return path, and the item pointers below point into it, so whatever
  // must outlast this call is copied into the summary.
  JsonPtr root(ParseOutsideJson(reply.data(), reply.size(), "diagnosis reply"), &cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) return Fail(summary, "field message parse fail.", reply);
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(root.get(), "time");
  const cJSON* device = cJSON_GetObjectItemCaseSensitive(root.get(), "device_id");
  const cJSON* mqtt = cJSON_GetObjectItemCaseSensitive(root.get(), "mqtt_connect");
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(root.get(), "diag_error");
  // For mqtt_connect this tests presence only; a value of the wrong type, such as 1, gets past
  // here and is rejected by the next check with a different text.
  if (!time || !cJSON_IsNumber(time) || !IsText(device) || !mqtt) {
    return Fail(summary, "field message can not find [time] key.", reply);
  }
  if (!IsText(mqtt) || !IsText(error)) return Fail(summary, "field message check fail.", reply);
  // This key is optional: without a text value field_pid becomes empty, and BuildDiagReport then
  // leaves it out.
  const cJSON* pid = cJSON_GetObjectItemCaseSensitive(root.get(), "field_pid");
  summary.field_pid = IsText(pid) ? pid->valuestring : "";
  // These members are filled before the time is compared, so they hold the reply's values even
  // when a mismatch rejects it; diag_error is then replaced by Fail.
  summary.device_id = device->valuestring;
  summary.field_mqtt_connect = mqtt->valuestring;
  summary.diag_error = error->valuestring;
  // The time is compared as a 64-bit integer; a value outside that range cannot match.
  const double reply_time = time->valuedouble;
  // The range test must precede the cast, since casting something like 1e30 is undefined. Its
  // negated form also rejects NaN. A fraction is cut before comparing, so 5000.7 matches a t of
  // 5000.
  if (!(reply_time >= -9.2e18 && reply_time <= 9.2e18) || static_cast<int64_t>(reply_time) != t) {
    return Fail(summary, "field message parse fail.", reply);
  }
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
  // A missing or non-array "result" is no failure: the reply is accepted and the windows simply
  // get no gateway part.
  if (cJSON_IsArray(result)) {
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, result) TakeStream(element, reply, entries, find_window, summary);
  }
  return 1;
}

// Builds one tree under root and prints it at the end. Windows appear in ascending index order,
// because items is an ordered map, and the index is written as "connfd".
std::string BuildDiagReport(const DiagnosisSummary& summary, const std::string& pid_text,
                            const std::string& requested_gwid, bool accepted) {
  JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
  cJSON_AddStringToObject(root.get(), "remote_pid", pid_text.c_str());
  cJSON_AddStringToObject(root.get(), "remote_mqtt_connect", summary.remote_mqtt_connect.c_str());
  cJSON_AddStringToObject(root.get(), "diag_error", summary.diag_error.c_str());
  cJSON_AddStringToObject(root.get(), "device_id",
                          accepted ? summary.device_id.c_str() : requested_gwid.c_str());
  if (accepted) cJSON_AddStringToObject(root.get(), "field_mqtt_connect", summary.field_mqtt_connect.c_str());
  if (!summary.field_pid.empty()) cJSON_AddStringToObject(root.get(), "field_pid", summary.field_pid.c_str());
  cJSON* result = cJSON_AddArrayToObject(root.get(), "result");
  for (const auto& entry : summary.items) {
    const DiagnosisItem& item = entry.second;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "stream_id", item.stream_id);
    cJSON_AddNumberToObject(object, "connfd", entry.first);
    // The members default to "ok", so an absent part has to be left out here; otherwise a window
    // the gateway did not report on would look healthy.
    if (item.has_field) {
      cJSON* field = cJSON_AddObjectToObject(object, "field");
      cJSON_AddStringToObject(field, "field_mode", item.field_mode.c_str());
      cJSON_AddStringToObject(field, "signal_connect", item.field_signal_connect.c_str());
      cJSON_AddStringToObject(field, "media_connect", item.field_media_connect.c_str());
      cJSON_AddStringToObject(field, "video_transfer", item.field_video_transfer.c_str());
      cJSON_AddStringToObject(field, "video_encode", item.video_encode.c_str());
      cJSON_AddStringToObject(field, "video_capture", item.video_capture.c_str());
      cJSON_AddItemToObject(field, "lost", IntArrayJson(item.field_lost));
      cJSON_AddItemToObject(field, "fps", IntArrayJson(item.field_fps));
      cJSON_AddItemToObject(field, "bps", IntArrayJson(item.field_bps));
      cJSON_AddItemToObject(field, "rtt", IntArrayJson(item.field_rtt));
    }
    // RunDiagnosis sets has_remote in its measuring rounds, so a window that was not measured has
    // no "remote" object.
    if (item.has_remote) {
      cJSON* remote = cJSON_AddObjectToObject(object, "remote");
      cJSON_AddStringToObject(remote, "remote_mode", item.remote_mode.c_str());
      cJSON_AddStringToObject(remote, "signal_connect", item.signal_connect.c_str());
      cJSON_AddStringToObject(remote, "media_connect", item.media_connect.c_str());
      cJSON_AddStringToObject(remote, "video_transfer", item.video_transfer.c_str());
      cJSON_AddStringToObject(remote, "video_decode", item.video_decode.c_str());
      cJSON_AddNumberToObject(remote, "lag_k100", item.lag_k100);
      cJSON_AddNumberToObject(remote, "lag_k150", item.lag_k150);
      cJSON_AddItemToObject(remote, "latency", IntArrayJson(item.latency));
      cJSON_AddItemToObject(remote, "lost", IntArrayJson(item.lost));
      cJSON_AddItemToObject(remote, "fps", IntArrayJson(item.fps));
      cJSON_AddItemToObject(remote, "bps", IntArrayJson(item.bps));
      cJSON_AddItemToObject(remote, "rtt", IntArrayJson(item.rtt));
    }
    cJSON_AddItemToArray(result, object);
  }
  // cJSON_Print allocates the buffer, so it is copied and then released with cJSON_free; a failed
  // print gives an empty string.
  char* printed = cJSON_Print(root.get());
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  return text;
}

// Multiplying by 100 twice puts two decimals before the point, where trunc cuts rather than
// rounds: 2000 ms of 30000 ms is 6.666 percent, becomes 666 and returns 6.66.
double StutterRate(int64_t total_ms, double elapsed_ms) {
  return std::trunc(static_cast<double>(total_ms) * 100.0 / elapsed_ms * 100.0) / 100.0;
}
