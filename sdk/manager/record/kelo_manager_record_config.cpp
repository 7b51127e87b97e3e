// The record configuration handed to a connect: one file name pattern and file duration per stream.
#include <cjson/cJSON.h>

#include "common/sdk_logger.h"
#include "manager/core/kelo_manager_interface.h"

// Turns the record configuration's JSON text into one RecordEntry per element of "file_names", in
// array order, and makes a gwid usable as part of a file name. Text that does not parse or lacks
// that array gives an empty vector. A faulty element still gives an entry, so positions keep
// matching the array. The two methods share no state.
std::vector<RecordEntry> KeloManagerInterface::parseRecordConfig(const std::string& config) {
  KELO_LOG_OWN(kLogInfo, "KeloManagerInterface::parseRecordConfig, begine, config=" << config);
  std::vector<RecordEntry> entries;
  cJSON* root = cJSON_Parse(config.c_str());
  if (!root) {
    KELO_LOG_OWN(kLogWarning,
                 "KeloManagerInterface::parseRecordConfig, parse json failed, config=" << config);
    return entries;
  }
  const cJSON* names = cJSON_GetObjectItem(root, "file_names");
  if (!cJSON_IsArray(names)) {
    KELO_LOG_OWN(kLogWarning, "KeloManagerInterface::parseRecorrConfig, not array, config=" << config);
    cJSON_Delete(root);
    return entries;
  }
  int index = 0;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, names) {
    RecordEntry entry;
    const cJSON* file = cJSON_GetObjectItem(element, "file");
    if (file) {
      // A file name that is not a text counts as an empty one.
      if (cJSON_IsString(file)) entry.file = file->valuestring;
    } else {
      KELO_LOG_OWN(kLogWarning, "KeloManagerInterface::parseRecordConfig, file not found, index=" << index);
    }
    const cJSON* duration = cJSON_GetObjectItem(element, "duration");
    if (duration) {
      entry.duration = cJSON_IsNumber(duration) ? duration->valueint : 0;
      if (entry.duration < 0) {
        KELO_LOG_OWN(kLogWarning,
                     "KeloManagerInterface::parseRecordConfig, duration invalid set 0, index=" << index);
        entry.duration = 0;
      }
      // A duration is kept only if the name contains the time of day: "cam_%T" with 60 keeps 60,
      // while "cam" with 60 gets 0.
      if (entry.file.find("%T") == std::string::npos) {
        KELO_LOG_OWN(
            kLogWarning,
            "KeloManagerInterface::parseRecordConfig, %T not found, ignore duration set 0, index=" << index);
        entry.duration = 0;
      }
    } else {
      KELO_LOG_OWN(kLogWarning,
                   "KeloManagerInterface::parseRecordConfig, duration not found, index=" << index);
    }
    entries.push_back(std::move(entry));
    ++index;
  }
  cJSON_Delete(root);
  KELO_LOG_OWN(kLogInfo, "KeloManagerInterface::parseRecordConfig, end, size=" << entries.size());
  return entries;
}

// Replaces path separators, control characters and '%', so a gwid can neither change the directory
// nor add a %D or %T to the pattern. A single dot stays, a pair becomes "__": "a/../b%T" gives
// "a____b_T". The length is unchanged, bytes from 0x80 up pass through, and different gwids can
// give the same result.
std::string KeloManagerInterface::SafeNamePart(const std::string& gwid) {
  std::string out;
  out.reserve(gwid.size());
  for (size_t i = 0; i < gwid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(gwid[i]);
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7f) {
      out += '_';
    } else if (c == '.' && i + 1 < gwid.size() && gwid[i + 1] == '.') {
      out += "__";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
