// Building and reading the server-mode manager's gateway messages.
#include "manager/server/gateway_messages.h"

#include "manager/shared/manager_json.h"

namespace {

// Every number goes into the JSON as a double, which holds integers exactly up to 2^53, so
// millisecond times keep their full value.
void AddNumber(cJSON* object, const char* key, double value) { cJSON_AddNumberToObject(object, key, value); }

}  // namespace

// Each carrier has its own key set: only the data channel form names the sender, under "src2", so
// self_id goes unused for the other two.
std::string BuildLatencyProbe(int32_t carrier, int64_t time_ms, int32_t stream_id,
                              const std::string& self_id) {
  ManagerJson probe(cJSON_CreateObject());
  switch (carrier) {
    case kCarrierDataChannel:
      AddNumber(probe.get(), "type", kLatencyDetect);
      AddNumber(probe.get(), "time", static_cast<double>(time_ms));
      AddNumber(probe.get(), "index", stream_id);
      cJSON_AddStringToObject(probe.get(), "src2", self_id.c_str());
      break;
    case kCarrierSignal:
      // On the signalling carrier "type" is fixed at 2 and the message's own type moves to
      // "report"; the other two carriers put it in "type" directly.
      AddNumber(probe.get(), "type", 2);
      AddNumber(probe.get(), "report", kLatencyDetect);
      AddNumber(probe.get(), "time", static_cast<double>(time_ms));
      AddNumber(probe.get(), "index", stream_id);
      break;
    case kCarrierMqtt:
      AddNumber(probe.get(), "type", kLatencyDetect);
      AddNumber(probe.get(), "time", static_cast<double>(time_ms));
      AddNumber(probe.get(), "index", stream_id);
      break;
    default:
      return std::string();
  }
  return PrintedJson(probe);
}

std::string BuildVcctReport(int64_t time_ms, int64_t vcct, int32_t stream_id, int64_t ntp_ms) {
  ManagerJson report(cJSON_CreateObject());
  AddNumber(report.get(), "time", static_cast<double>(time_ms));
  AddNumber(report.get(), "vcct", static_cast<double>(vcct));
  AddNumber(report.get(), "type", kVcctReport);
  AddNumber(report.get(), "stream_id", stream_id);
  if (ntp_ms > 0) AddNumber(report.get(), "ntp", static_cast<double>(ntp_ms));
  return PrintedJson(report);
}

// MQTT has no form here, unlike for the latency probe: it gives an empty string, as an unknown
// carrier does. body_b64 is inserted as it stands, so the caller encodes it beforehand.
std::string BuildControlData(int32_t carrier, const std::string& body_b64, const std::string& self_id) {
  ManagerJson message(cJSON_CreateObject());
  if (carrier == kCarrierDataChannel) {
    AddNumber(message.get(), "type", kControlData);
    cJSON_AddStringToObject(message.get(), "body", body_b64.c_str());
    cJSON_AddStringToObject(message.get(), "src", self_id.c_str());
  } else if (carrier == kCarrierSignal) {
    AddNumber(message.get(), "type", 2);
    AddNumber(message.get(), "report", kControlData);
    cJSON_AddStringToObject(message.get(), "body", body_b64.c_str());
  } else {
    return std::string();
  }
  return PrintedJson(message);
}

std::string BuildDigitalZoom(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width, int32_t height) {
  ManagerJson zoom(cJSON_CreateObject());
  AddNumber(zoom.get(), "type", 2);
  AddNumber(zoom.get(), "report", kDigitalZoom);
  AddNumber(zoom.get(), "x1", x1);
  AddNumber(zoom.get(), "y1", y1);
  AddNumber(zoom.get(), "x2", x2);
  AddNumber(zoom.get(), "y2", y2);
  // The swap is part of the message format: width 1920 and height 1080 go out as
  // "height":1920,"width":1080.
  AddNumber(zoom.get(), "height", width);
  AddNumber(zoom.get(), "width", height);
  return PrintedJson(zoom);
}

// "time" is checked first, so a false return leaves out untouched. After true, a value whose
// is_number flag is false still holds whatever the caller had in it, so check the flag before
// using the value.
bool ReadOffsetMessage(const cJSON* message, OffsetMessage* out) {
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(message, "time");
  if (!cJSON_IsNumber(time)) return false;
  out->time = time->valuedouble;
  // Presence and type are kept apart: "offset":"5" or "offset":null sets present but not
  // is_number, while a missing key clears both, since cJSON_IsNumber accepts a null item.
  auto read = [message](const char* key, bool* present, bool* is_number, double* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(message, key);
    if (present) *present = item != nullptr;
    *is_number = cJSON_IsNumber(item);
    if (*is_number) *value = item->valuedouble;
  };
  read("offset", &out->has_offset, &out->offset_is_number, &out->offset);
  read("offset2", &out->has_offset2, &out->offset2_is_number, &out->offset2);
  // No presence flag is kept for these two, so a missing key and a non-numeric value look the same
  // to the caller.
  read("capture", nullptr, &out->capture_is_number, &out->capture);
  read("system", nullptr, &out->system_is_number, &out->system);
  return true;
}
