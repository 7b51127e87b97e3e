#include <cstdio>
#include <mutex>

#include "log_internal.h"
#include "log_line.h"

namespace sio {
namespace {

std::mutex g_sink_mutex;
log_sink g_sink = nullptr;
void* g_sink_user = nullptr;
thread_local const char* t_site_file = nullptr;
thread_local int t_site_line = 0;

const char* level_name(log_level level) {
  switch (level) {
    case log_level::info:
      return "info";
    case log_level::warning:
      return "warning";
    case log_level::error:
      return "error";
  }
  return "?";
}

}  // namespace

void set_log_sink(log_sink sink, void* user_data) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_user = user_data;
}

void log_site(const char** file, int* line) {
  *file = t_site_file;
  *line = t_site_line;
}

namespace detail {

void write_log(log_level level, const char* file, int line_number, const std::string& raw) {
  // Lines quote what the server sent (event names, namespaces, packets): one line each, no secret
  // shown, at most the message limit long.
  const std::string line = logtext::SafeLogLine(raw, logtext::kLogMessageLimit);
  log_sink sink;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
    user = g_sink_user;
  }
  if (sink) {
    t_site_file = file;
    t_site_line = line_number;
    sink(user, level, line.c_str());
    t_site_file = nullptr;
  } else if (level != log_level::info) {
    std::fprintf(stderr, "[%s] %s\n", level_name(level), line.c_str());
  }
}

}  // namespace detail
}  // namespace sio
