#pragma once
// The library's log lines go to the delegate registered with RegisterLogDelegate.
#include <sstream>
#include <string>

#include "rtc/rtc_types.h"

namespace nodrix {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kEvent };

void SetLogDelegate(rtc::LogDelegate delegate);
bool LogEnabled();
void LogLine(LogLevel level, const char* file, int line, const char* func, const void* object,
             const std::string& message);

// Whether a connection whose log_severity is severity writes lines of this level.
bool SeverityAllows(int severity, LogLevel level);

}  // namespace nodrix

// NLOG(kInfo, this, "text " << value): formats only when a delegate is registered.
#define NLOG_AT(level, severity, object, stream_expr)                                                       \
  do {                                                                                                      \
    if (::nodrix::LogEnabled() && ::nodrix::SeverityAllows((severity), ::nodrix::LogLevel::level)) {        \
      std::ostringstream nlog_os_;                                                                          \
      nlog_os_ << stream_expr;                                                                              \
      ::nodrix::LogLine(::nodrix::LogLevel::level, __FILE__, __LINE__, __func__, (object), nlog_os_.str()); \
    }                                                                                                       \
  } while (0)
#define NLOG(level, object, stream_expr) NLOG_AT(level, 3, object, stream_expr)
