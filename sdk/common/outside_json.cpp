#include "common/outside_json.h"

#include <cstring>
#include <string_view>

#include "common/sdk_logger.h"
#include "json_depth.h"
#include "json_strings.h"

cJSON* ParseOutsideJson(const char* text, size_t length, const char* what) {
  if (text == nullptr) return nullptr;
  if (!jsondepth::WithinDepth(std::string_view(text, length))) {
    KELO_LOG(kLogWarning, what << " nested deeper than " << jsondepth::kMaxJsonDepth << " levels, refused ("
                               << length << " bytes)");
    return nullptr;
  }
  if (jsondepth::HoldsNulCharacter(std::string_view(text, length))) {
    KELO_LOG(kLogWarning, what << " with a NUL character in a text refused (" << length << " bytes)");
    return nullptr;
  }
  return cJSON_ParseWithLength(text, length);
}

cJSON* ParseOutsideJson(const char* text, const char* what) {
  return text == nullptr ? nullptr : ParseOutsideJson(text, std::strlen(text), what);
}
