// Example operator console: loads libkelo_remote.so, shows what the library does, exits 0 on success.
#include <cstdio>
#include <cstring>

#include "kelo_remote.h"

namespace {

void OnLog(void* user_data, const char* text, int level) {
  auto* count = static_cast<int*>(user_data);
  ++*count;
  std::printf("[log %d] %s\n", level, text);
}

}  // namespace

int main() {
  int log_lines = 0;
  KELO_registerLogCallback(&log_lines, &OnLog);
  const char* version = KELO_getVersion();
  std::printf("kelo_remote version %s\n", version ? version : "(null)");
  if (!version || std::strlen(version) == 0) {
    std::fprintf(stderr, "no version text\n");
    return 1;
  }
  std::printf("log lines received: %d\n", log_lines);
  std::printf("console: done\n");
  return 0;
}
