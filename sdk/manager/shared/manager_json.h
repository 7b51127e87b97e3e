#pragma once
// cJSON trees owned by a smart pointer, and the formatted text the manager sends.
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

struct ManagerJsonDelete {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using ManagerJson = std::unique_ptr<cJSON, ManagerJsonDelete>;

// The formatted (indented) text of a JSON tree; empty when it cannot be printed.
inline std::string PrintedJson(const ManagerJson& object) {
  char* text = cJSON_Print(object.get());
  if (!text) return std::string();
  std::string out(text);
  cJSON_free(text);
  return out;
}

// The member `key` of an object, or null (for a null object too).
inline const cJSON* JsonItem(const cJSON* object, const char* key) {
  return object ? cJSON_GetObjectItemCaseSensitive(object, key) : nullptr;
}

// A text's bytes, for the calls that send byte arrays (data channels, the room signalling).
inline const uint8_t* TextBytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.c_str());
}
