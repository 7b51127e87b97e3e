#pragma once
// The process-wide sink of log lines: lines are handed, in order, to the host's callback on
// the sink's own RunLoop thread, which exists exactly while a callback is registered.
#include <atomic>
#include <mutex>
#include <string>

#include "strova_api.h"

namespace strova {

class RunLoop;

class LogSink {
 public:
  static LogSink& instance();

  void registerCallback(MediaLogCallback callback, void* user);
  void write(const char* line);

  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  LogSink() = default;
  ~LogSink();
  void deliver(const std::string& line);

  std::mutex m_registerMutex;  // serialises registrations (held while the old loop drains)
  std::mutex m_mutex;          // guards m_loop
  RunLoop* m_loop = nullptr;
  std::atomic<MediaLogCallback> m_callback{nullptr};
  std::atomic<void*> m_user{nullptr};
};

// Formats a line of the peer-connection library and hands it on (see LogSink.cpp).
void nodrixLogAdapter(const char* level, const char* file, int line, const char* func, void* object,
                      const char* message);

}  // namespace strova
