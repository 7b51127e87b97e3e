#pragma once
// cJSON trees owned by a smart pointer, and the formatted text the manager sends.
#include <cjson/cJSON.h>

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
