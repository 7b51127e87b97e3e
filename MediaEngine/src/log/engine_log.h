#pragma once
// The engine's log statements. A statement below the global level formats nothing; the others
// build "LEVEL|time|MEDIA|file:line <Class::method> message\n" and hand it to the log sink.
#include <sstream>
#include <string>

namespace strova {

enum LogLevel : int { kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4 };

bool logEnabled(int level);
// The part of a source path after its last separator ('/' or '\\').
const char* sourceBaseName(const char* path);
// "Class::method" out of a compiler's pretty function text; a lambda gives "Class::method::task".
std::string logFunctionName(const char* prettyFunction);
// Builds the line and hands it to writelogFunc. own: a line of the engine's own pace (its timers,
// what the application or the session library asks it to send), whose level is written in lower
// case ("info|..."), so that the session library that receives it does not limit it.
void emitLogLine(int level, const char* file, int line, const std::string& function,
                 const std::string& message, bool own = false);

}  // namespace strova

#define STROVA_LOG_AS(level, function, expr)                                                \
  do {                                                                                      \
    if (::strova::logEnabled(level)) {                                                      \
      std::ostringstream strova_log_stream_;                                                \
      strova_log_stream_ << expr;                                                           \
      ::strova::emitLogLine(level, __FILE__, __LINE__, function, strova_log_stream_.str()); \
    }                                                                                       \
  } while (0)

#define STROVA_LOG(level, expr) STROVA_LOG_AS(level, ::strova::logFunctionName(__PRETTY_FUNCTION__), expr)

// A line of the engine's own pace (see emitLogLine): never made to fire by what a peer sends.
#define STROVA_LOG_OWN_AS(level, function, expr)                                                  \
  do {                                                                                            \
    if (::strova::logEnabled(level)) {                                                            \
      std::ostringstream strova_log_stream_;                                                      \
      strova_log_stream_ << expr;                                                                 \
      ::strova::emitLogLine(level, __FILE__, __LINE__, function, strova_log_stream_.str(), true); \
    }                                                                                             \
  } while (0)

// A line that quotes outside text (a room event, a server's reply or answer) and may come again and
// again. The session library that receives the engine's lines limits each site's lines by the
// file and line the line names.
#define STROVA_LOG_COUNTED(level, expr) STROVA_LOG(level, expr)

#define LOG_DEBUG(expr) STROVA_LOG(::strova::kLogDebug, expr)
#define LOG_INFO(expr) STROVA_LOG(::strova::kLogInfo, expr)
#define LOG_WARN(expr) STROVA_LOG(::strova::kLogWarn, expr)
#define LOG_ERROR(expr) STROVA_LOG(::strova::kLogError, expr)
#define LOG_INFO_COUNTED(expr) STROVA_LOG_COUNTED(::strova::kLogInfo, expr)
#define LOG_WARN_COUNTED(expr) STROVA_LOG_COUNTED(::strova::kLogWarn, expr)
#define LOG_ERROR_COUNTED(expr) STROVA_LOG_COUNTED(::strova::kLogError, expr)
