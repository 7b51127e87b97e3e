// A child process for the initialisation tests that must not share a process with the test:
//   kelo_init_child path <file>        KELO_initJsonPath; prints "code 0x...", log lines as "log <level>
//   <text>" kelo_init_child crash-path <file>  KELO_initJsonPath, then a fatal signal kelo_init_child
//   crash-json <json>  KELO_initJson, then a fatal signal
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kelo_remote.h"

namespace {
void OnLog(void*, const char* text, int level) { std::printf("log %d %s\n", level, text); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  KELO_registerLogCallback(nullptr, &OnLog);
  const char* mode = argv[1];
  int code = 0;
  if (std::strcmp(mode, "path") == 0 || std::strcmp(mode, "crash-path") == 0) {
    code = KELO_initJsonPath(argv[2]);
  } else if (std::strcmp(mode, "crash-json") == 0) {
    code = KELO_initJson(argv[2]);
  } else {
    return 2;
  }
  std::printf("code 0x%08x\n", static_cast<unsigned>(code));
  std::fflush(stdout);
  if (std::strncmp(mode, "crash", 5) == 0) std::raise(SIGSEGV);
  KELO_destroy();
  return 0;
}
