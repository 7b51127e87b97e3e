#include "log/LogSink.h"

#include <ctime>
#include <sstream>

#include "base/RunLoop.h"
#include "engine/EngineSettings.h"
#include "log_line.h"
#include "rtc/peer_connection_interface.h"

namespace strova {

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

LogSink::~LogSink() {
  // Unload: queued lines are still delivered before the loop ends.
  RunLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    loop = m_loop;
    m_loop = nullptr;
  }
  RunLoop::destroy(loop);
}

void LogSink::registerCallback(MediaLogCallback callback, void* user) {
  std::lock_guard<std::mutex> registerLock(m_registerMutex);
  if (callback != m_callback.load()) {
    if (callback != nullptr) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_loop == nullptr) m_loop = RunLoop::create();
    } else {
      RunLoop* old = nullptr;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_loop;
        m_loop = nullptr;
      }
      // Outside the loop mutex: the old callback still gets every queued line, and a line it
      // logs itself meanwhile is dropped instead of deadlocking.
      RunLoop::destroy(old);
    }
    m_callback.store(callback);
  }
  m_user.store(user);
  rtc::PeerConnectionInterface::RegisterLogDelegate(&nodrixLogAdapter);
}

void LogSink::deliver(const std::string& line) {
  MediaLogCallback callback = m_callback.load();
  if (callback != nullptr) callback(line.c_str(), m_user.load());
}

void LogSink::write(const char* line) {
  if (line == nullptr) return;
  std::string copy(line);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_loop == nullptr || m_callback.load() == nullptr) return;
  if (m_loop->isWorkerThread()) {
    // A line logged from inside the callback: delivered at once, nested. The loop cannot end
    // while its own worker runs, so the mutex is not needed for the call.
    lock.unlock();
    deliver(copy);
    return;
  }
  m_loop->post([this, copy] { deliver(copy); });
}

namespace {

int nodrixLevelNumber(char first) {
  switch (first) {
    case 'D':
      return 1;
    case 'I':
      return 2;
    case 'W':
      return 3;
    case 'E':
      return 4;
    case 'F':
      return 5;
    default:
      return -1;
  }
}

}  // namespace

void nodrixLogAdapter(const char* level, const char* file, int line, const char* func, void* object,
                      const char* message) {
  const std::string levelText = level != nullptr ? level : "";
  if (levelText.size() > 1) {
    int number = nodrixLevelNumber(levelText[0]);
    if (number < 0 || g_logLevel.load() > number) return;
  }
  if (levelText == "Event" && g_logLevel.load() >= 3) return;
  std::ostringstream out;
  out << levelText << '|' << getCurrentUTCTime() << "|RTC|" << (file != nullptr ? file : "") << ':' << line
      << " <" << (func != nullptr ? func : "");
  if (object != nullptr) {
    out << "> [" << object << "] ";
  } else {
    out << "> ";
  }
  out << logtext::SafeLogLine(message, logtext::kLogMessageLimit) << '\n';
  writelogFunc(out.str().c_str());
}

}  // namespace strova

extern "C" {

STROVA_API void MediaRegisterLogFunc(MediaLogCallback callback, void* user) {
  try {
    strova::LogSink::instance().registerCallback(callback, user);
  } catch (...) {
    // A failed thread start leaves the sink without a loop: lines are dropped.
  }
}

STROVA_API void writelogFunc(const char* line) {
  try {
    strova::LogSink::instance().write(line);
  } catch (...) {
  }
}

STROVA_API const char* getCurrentUTCTime() {
  // One buffer per thread, so concurrent log statements never share a time text.
  thread_local char buffer[100];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local) == 0) buffer[0] = '\0';
  return buffer;
}

}  // extern "C"
