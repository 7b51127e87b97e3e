#include "common/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

// Everything called from HandleFatalSignal must be async-signal-safe: open, write, read, close,
// getpid, the gettid system call, sigaction, raise, plus backtrace(), which is safe once it has
// been called outside the handler (its first call loads the unwinder). No allocation, no stdio.

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kNameCapacity = 512;
constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;

// Two name buffers: InstallCrashHandler writes the one not in use and then publishes it, so a
// handler running meanwhile always reads a complete name. Zero-filled before any code runs.
char g_dump_names[2][kNameCapacity];
std::atomic<int> g_dump_name_index{-1};
std::mutex g_install_mutex;

// What the terminate handler learnt of the uncaught exception, for the dump of the SIGABRT
// that follows.
char g_exception_text[512];
std::atomic<bool> g_exception_pending{false};

// The thread writing a dump; 0 when none.
std::atomic<long> g_crashing_tid{0};

alignas(16) char g_alt_stack[kAltStackSize];

long CurrentTid() { return syscall(SYS_gettid); }

// ---- a small buffered writer that uses only write(2) ----
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  ~DumpWriter() { Flush(); }

  void Text(const char* text) {
    while (*text) Char(*text++);
  }
  void Bytes(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) Char(data[i]);
  }
  void Char(char c) {
    if (used_ == sizeof(buffer_)) Flush();
    buffer_[used_++] = c;
  }
  void Decimal(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Char('-');
    while (n > 0) Char(digits[--n]);
  }
  void Hex(unsigned long long value) {
    static const char kDigits[] = "0123456789abcdef";
    Text("0x");
    for (int shift = 60; shift >= 0; shift -= 4) Char(kDigits[(value >> shift) & 0xf]);
  }
  void Flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t n = write(fd_, buffer_ + done, used_ - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed_ = true;
        break;
      }
    }
    used_ = 0;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  char buffer_[1024];
  size_t used_ = 0;
  bool failed_ = false;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "UNKNOWN";
  }
}

void WriteRegister(DumpWriter& out, const char* name, unsigned long long value) {
  out.Text(name);
  out.Char(' ');
  out.Hex(value);
  out.Char('\n');
}

void WriteRegisters(DumpWriter& out, const void* context) {
  out.Text("registers:\n");
  if (!context) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX}, {"rdx", REG_RDX},
               {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"rbp", REG_RBP}, {"rsp", REG_RSP},
               {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10}, {"r11", REG_R11},
               {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14}, {"r15", REG_R15},
               {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
  for (const auto& reg : kRegs)
    WriteRegister(out, reg.name, static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]));
#elif defined(__aarch64__)
  static const char* const kNames[31] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                         "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                         "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                         "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  for (int i = 0; i < 31; ++i) WriteRegister(out, kNames[i], uc->uc_mcontext.regs[i]);
  WriteRegister(out, "sp", uc->uc_mcontext.sp);
  WriteRegister(out, "pc", uc->uc_mcontext.pc);
  WriteRegister(out, "pstate", uc->uc_mcontext.pstate);
#else
  (void)uc;
#endif
}

void WriteMemoryMap(DumpWriter& out) {
  out.Text("maps:\n");
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(maps, chunk, sizeof(chunk));
    if (n > 0) {
      out.Bytes(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(maps);
}

// Writes the dump of one fatal signal. False when the file could not be created or written.
bool WriteCrashDump(int sig, const siginfo_t* info, const void* context) {
  const int index = g_dump_name_index.load(std::memory_order_acquire);
  if (index < 0) return false;
  const int fd = open(g_dump_names[index], O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool failed;
  {
    DumpWriter out(fd);
    out.Text("KELO CRASH DUMP 1\n");
    out.Text("signal: ");
    out.Decimal(sig);
    out.Char(' ');
    out.Text(SignalName(sig));
    out.Text("\ncode: ");
    out.Decimal(info ? info->si_code : 0);
    out.Text("\naddress: ");
    // Only a fault carries an address; a signal sent by a process (code <= 0) holds the
    // sender's ids in the same place.
    out.Hex(info && info->si_code > 0 ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
    out.Text("\npid: ");
    out.Decimal(getpid());
    out.Text("\ntid: ");
    out.Decimal(CurrentTid());
    out.Char('\n');
    if (sig == SIGABRT && g_exception_pending.load(std::memory_order_acquire)) {
      out.Text("exception: ");
      out.Text(g_exception_text);
      out.Char('\n');
    }
    WriteRegisters(out, context);
    out.Text("backtrace:\n");
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
      out.Char('#');
      out.Decimal(i);
      out.Char(' ');
      out.Hex(reinterpret_cast<unsigned long long>(frames[i]));
      out.Char('\n');
    }
    WriteMemoryMap(out);
    out.Text("end\n");
    out.Flush();
    failed = out.failed();
  }
  close(fd);
  return !failed;
}

void RestoreDefaultAndRaise(int sig) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  // The signal stays blocked until the handler returns; then the default action runs. A fault
  // raised by an instruction would also recur when the instruction is retried.
  raise(sig);
}

void HandleFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long tid = CurrentTid();
  long expected = 0;
  if (g_crashing_tid.compare_exchange_strong(expected, tid)) {
    WriteCrashDump(sig, info, context);
  } else if (expected != tid) {
    // Another thread is writing its dump and will end the process; wait for that.
    for (;;) pause();
  }
  // A fault inside the handler itself (expected == tid) skips the dump.
  RestoreDefaultAndRaise(sig);
  errno = saved_errno;
}

// Records the uncaught exception's type and message, then aborts: the SIGABRT handler writes
// the dump, and the process ends the way an uncaught exception ends it without the handler.
// This runs in an ordinary context, so it may allocate.
[[noreturn]] void HandleTerminate() {
  char text[sizeof(g_exception_text)] = "unknown";
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::snprintf(text, sizeof(text), "%s", status == 0 && demangled ? demangled : type->name());
    std::free(demangled);
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      const size_t used = std::strlen(text);
      std::snprintf(text + used, sizeof(text) - used, ": %s", e.what());
    } catch (...) {
    }
  } else {
    std::snprintf(text, sizeof(text), "std::terminate without an active exception");
  }
  // Newlines would break the line format of the dump.
  for (char* p = text; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';
  std::memcpy(g_exception_text, text, sizeof(text));
  g_exception_pending.store(true, std::memory_order_release);
  std::abort();
}

void InstallAltStack() {
  stack_t stack;
  std::memset(&stack, 0, sizeof(stack));
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof(g_alt_stack);
  stack.ss_flags = 0;
  // Lets a stack overflow on the installing thread still be dumped; other threads use their
  // own stack and, when it is exhausted, die by the default action without a dump.
  sigaltstack(&stack, nullptr);
}

}  // namespace

void InstallCrashHandler(const char* suffix) {
  std::lock_guard<std::mutex> lock(g_install_mutex);

  struct tm local;
  const time_t now = time(nullptr);
  localtime_r(&now, &local);
  char stamp[260];
  std::snprintf(stamp, sizeof(stamp), "controller-%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  const int next = g_dump_name_index.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  std::snprintf(g_dump_names[next], kNameCapacity, "%s%s.dmp", stamp, suffix ? suffix : "");
  g_dump_name_index.store(next, std::memory_order_release);

  // Load the unwinder now, so that backtrace() inside the handler loads nothing.
  void* warm_up[2];
  backtrace(warm_up, 2);

  InstallAltStack();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = HandleFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(HandleTerminate);
}

std::string CrashDumpFileName() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  const int index = g_dump_name_index.load(std::memory_order_acquire);
  return index < 0 ? std::string() : std::string(g_dump_names[index]);
}
