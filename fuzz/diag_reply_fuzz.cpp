// Feeds arbitrary text to the diagnosis reply check against a fixed request time and two windows,
// then builds the report from whatever it accepted; the report must always be JSON.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "manager/core/diagnosis_report.h"

namespace {
int32_t FindWindow(int32_t stream_id, const std::vector<std::pair<int32_t, int32_t>>& entries) {
  for (const auto& e : entries)
    if (e.second == stream_id) return e.first;
  return -1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::vector<std::pair<int32_t, int32_t>> entries = {{0, 1}, {3, 12}};
  DiagnosisSummary summary;
  summary.device_id = "gw";
  const int32_t result = CheckDiagnosisReply(reply, 123456, entries, &FindWindow, summary);
  if (result != 1 && result != KELO_ERR_DIAG_FAILED) std::abort();
  for (const auto& item : summary.items)
    if (item.first != 0 && item.first != 3) std::abort();
  const std::string report = BuildDiagReport(summary, "1", "gw", result == 1);
  cJSON* parsed = cJSON_Parse(report.c_str());
  if (!parsed) std::abort();
  cJSON_Delete(parsed);
  return 0;
}
