// Feeds arbitrary text to the configuration parser and, when it passes, to the check; a record
// that passes both must hold the check's invariants.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/init_config_parser.h"

// The parser reports every refusal on standard error; keep that out of the fuzzer's log while
// sanitizer reports still go to the original stream.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int original = dup(2);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original)));
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  InitConfig config;
  cJSON* root = nullptr;
  int32_t result = ParseInitConfig(&root, text.c_str(), config);
  if (result >= 0) result = CheckInitConfig(config);
  cJSON_Delete(root);
  if (result == 1) {
    const bool valid =
        !config.device_id.empty() && !config.device_name.empty() && config.max_streams >= 1 &&
        (config.cloud_mode == "public" || config.cloud_mode == "private") &&
        (config.sdk_mode == "p2p" || config.sdk_mode == "server" || config.sdk_mode == "server2") &&
        config.min_port >= 1 && config.max_port <= 65535 && config.max_port - config.min_port >= 100 &&
        config.dc_double_trans_enable >= 0 && config.media_trans_mode <= 3;
    if (!valid) std::abort();
  } else if (result != KELO_ERR_NULL_PARAM && result != KELO_ERR_BAD_CONFIG) {
    std::abort();
  }
  return 0;
}
