#include "log.h"

#include <atomic>
#include <cstring>

#include "log_line.h"

namespace nodrix {
namespace {

std::atomic<rtc::LogDelegate> g_delegate{nullptr};

const char* LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "Debug";
    case LogLevel::kInfo:
      return "Info";
    case LogLevel::kWarning:
      return "Warning";
    case LogLevel::kError:
      return "Error";
    case LogLevel::kEvent:
      return "Event";
  }
  return "Info";
}

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

void SetLogDelegate(rtc::LogDelegate delegate) { g_delegate.store(delegate); }

bool LogEnabled() { return g_delegate.load(std::memory_order_relaxed) != nullptr; }

bool SeverityAllows(int severity, LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return true;
    case LogLevel::kWarning:
      return severity >= 1;
    case LogLevel::kInfo:
    case LogLevel::kEvent:
      return severity >= 2;
    case LogLevel::kDebug:
      return severity >= 4;
  }
  return true;
}

void LogLine(LogLevel level, const char* file, int line, const char* func, const void* object,
             const std::string& message) {
  rtc::LogDelegate delegate = g_delegate.load();
  if (!delegate) return;
  try {
    // Messages carry what peers sent (descriptions, candidates, channel text): one line each, no
    // secret shown, at most the message limit long.
    const std::string text = logtext::SafeLogLine(message, logtext::kLogMessageLimit);
    delegate(LevelText(level), BaseName(file), line, func, const_cast<void*>(object), text.c_str());
  } catch (...) {
    // A host logger that throws must not take the library's threads down.
  }
}

}  // namespace nodrix
