// Test helper: installs the crash handler with the suffix "dumpfile", then fails as asked.
// "<mode> unprivileged" first gives up write access to the working folder: as root it becomes the
// user "nobody" (only now, after it has been loaded, so the build tree may lie anywhere), and it
// then proves that the folder refuses a new file, or exits with kCrashHelperCannotDropWriteAccess.
#include <fcntl.h>
#include <grp.h>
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
#include "crash_helper.h"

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
    // Touching a mapping beyond the end of its (empty, memory-backed) file raises a real SIGBUS.
    const int fd = memfd_create("kelo_bus", 0);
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

bool DropWriteAccess() {
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return false;
  }
  const int probe = open("write-probe", O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (probe < 0) return true;
  close(probe);
  unlink("write-probe");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (argc >= 3 && std::string(argv[2]) == "unprivileged" && !DropWriteAccess()) {
    return kCrashHelperCannotDropWriteAccess;
  }
  if (mode.rfind("noinstall_", 0) == 0) {
    CrashBy(mode.substr(std::strlen("noinstall_")));
    return 0;
  }
  InstallCrashHandler("dumpfile");
  CrashBy(mode);
  return 0;  // "none", or a crash that did not happen
}
