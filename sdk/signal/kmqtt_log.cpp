#include "signal/kmqtt_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "signal/kmqtt_wrapper.h"

namespace {

constexpr int kMaxLine = 509;

// The sink is called with the lock held, so that once KMQTT_registerLog(none) returns no line
// reaches the former sink. The sink must not call back into the wrapper.
std::mutex g_log_mutex;
KMQTT_LogFn g_log_fn = nullptr;
void* g_log_user = nullptr;
std::atomic<bool> g_log_active{false};
thread_local const char* t_site_file = nullptr;
thread_local int t_site_line = 0;

}  // namespace

int KMQTT_registerLog(void* user, KMQTT_LogFn fn) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_fn = fn;
  g_log_user = user;
  g_log_active.store(fn != nullptr, std::memory_order_relaxed);
  return 0;
}

bool KMQTT_logActive() { return g_log_active.load(std::memory_order_relaxed); }

void KMQTT_vlogAt(const char* file, int line_number, int level, const char* format, va_list args) {
  if (!KMQTT_logActive()) return;
  char line[kMaxLine + 1];
  static const char kPrefix[] = "KMQTT: ";
  int prefix = static_cast<int>(sizeof(kPrefix) - 1);
  std::snprintf(line, sizeof line, "%s", kPrefix);
  std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_log_fn) return;
  t_site_file = file;
  t_site_line = line_number;
  g_log_fn(g_log_user, line, level);
  t_site_file = nullptr;
}

void KMQTT_logAt(const char* file, int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KMQTT_vlogAt(file, line, level, format, args);
  va_end(args);
}

void KMQTT_logSite(const char** file, int* line) {
  *file = t_site_file;
  *line = t_site_line;
}
