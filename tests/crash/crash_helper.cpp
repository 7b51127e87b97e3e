// Test helper: installs the crash handler with the suffix "dumpfile", then fails as asked.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/crash_handler.h"

namespace {

volatile int g_sink = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

void CrashBy(const std::string& mode) {
  if (mode == "segv") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == "bus") {
    // Touching a mapping beyond the end of its file raises a real SIGBUS.
    char name[] = "/tmp/kelo_bus_XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    g_sink = page[0];
  } else if (mode == "ill") {
#if defined(__x86_64__)
    __builtin_trap();  // ud2
#else
    raise(SIGILL);
#endif
  } else if (mode == "fpe") {
    volatile int zero = 0;
    volatile int numerator = 1;  // both volatile: 1 / x alone may be folded into a comparison
    g_sink = numerator / zero;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "throw") {
    throw std::runtime_error("boom from helper");
  } else if (mode == "thread_segv") {
    std::thread([] { *static_cast<volatile int*>(nullptr) = 2; }).join();
  } else if (mode == "overflow") {
    g_sink = Recurse(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode.rfind("noinstall_", 0) == 0) {
    CrashBy(mode.substr(std::strlen("noinstall_")));
    return 0;
  }
  InstallCrashHandler("dumpfile");
  CrashBy(mode);
  return 0;  // "none", or a crash that did not happen
}
