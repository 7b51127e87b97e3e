// A test program that crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes the crashing thread's
// stack to stderr before it dies, so that a crash seen once on a loaded CI machine says where it
// was. gdb attaches to the dying process and prints the stack with file and line; without gdb,
// glibc's backtrace() prints the bare frames. The signal is then raised again as it came, and
// the test fails as before.
#define _GNU_SOURCE
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char crash_python[160];
static char crash_stack[64 * 1024];

// Writes n in decimal into out (which holds at least 21 bytes); async-signal-safe.
static void crash_decimal(long n, char* out) {
  char tmp[24];
  int len = 0;
  do {
    tmp[len++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 20);
  for (int i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
  out[len] = '\0';
}

static void crash_write(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

static void crash_handler(int sig) {
  static volatile sig_atomic_t entered = 0;
  if (entered) {  // a second crash, in this handler or another thread: die at once
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  entered = 1;
  char tid[24], signum[24];
  crash_decimal((long)syscall(SYS_gettid), tid);
  crash_decimal(sig, signum);
  crash_write("crash: signal ");
  crash_write(signum);
  crash_write(" in thread ");
  crash_write(tid);
  crash_write("\n");

  // gdb selects the crashing thread by its id and prints its stack.
  char* p = crash_python;
  const char* head = "python [t.switch() for t in gdb.selected_inferior().threads() if t.ptid[1] == ";
  size_t head_len = strlen(head), tid_len = strlen(tid);
  memcpy(p, head, head_len);
  memcpy(p + head_len, tid, tid_len);
  memcpy(p + head_len + tid_len, "]", 2);
  char pid[24];
  crash_decimal((long)getpid(), pid);  // this process's, not the one the constructor ran in: tests fork
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    char* argv[] = {"gdb", "-q", "-batch", "-nx", "-p", pid, "-ex", crash_python, "-ex", "bt 40", NULL};
    execvp("gdb", argv);
    _exit(127);
  }
  int status = 0;
  if (child > 0) {
    while (waitpid(child, &status, 0) < 0) {
    }
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {  // no gdb, or it could not attach
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

__attribute__((constructor)) static void crash_trace_install(void) {
  // Where Yama restricts ptrace to ancestors, the debugger this process starts may still attach.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  sigaltstack(&stack, NULL);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = crash_handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &action, NULL);
}
