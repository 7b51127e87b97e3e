/*
 * Lets a host program check from its own thread what callbacks on other threads have delivered.
 * Both classes work alike: a callback appends to a member under the mutex, and a reader takes the
 * same mutex and returns a copy, so results can be polled while callbacks keep coming. The
 * collector registers itself for its own lifetime, while the observer has to be handed to the code
 * that calls it.
 */
#pragma once
// Helpers of the host programs: a log collector registered with MediaRegisterLogFunc, an
// observer that records what it receives, and the process's thread count.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMediaObserver.h"
#include "strova_api.h"
#include "wait_until.h"

namespace hosttest {

// Linux lists one entry per thread in this directory; skipping names that start with a dot drops
// "." and "..". A result of 0 means the directory could not be opened, since a running process has
// at least one thread.
inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

class LogCollector {
 public:
  LogCollector() { MediaRegisterLogFunc(&LogCollector::onLine, this); }
  ~LogCollector() { MediaRegisterLogFunc(nullptr, nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> containing(const std::string& text) {
    std::vector<std::string> out;
    // Works on the copy from lines(), which takes the mutex itself; locking here as well would
    // deadlock, because std::mutex is not recursive.
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool waitFor(const std::string& text) {
    // Lines collected before the call match too, so call clear() first when only a new line should
    // count.
    return testsupport::WaitUntil([&] { return !containing(text).empty(); }, std::chrono::seconds(10));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  // Static so that it fits a plain function pointer; user carries the collector given at
  // registration.
  static void onLine(const char* line, void* user) {
    auto* self = static_cast<LogCollector*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.emplace_back(line);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

struct RecordedEvent {
  std::string userId;
  int level;
  int event;
  int64_t ts;
  std::string attr;
  std::thread::id thread;
};

class RecordingObserver : public IMediaObserver {
 public:
  void onEvent(const char* userId, int level, int event, int64_t ts, const char* attr,
               void* userData) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({userId, level, event, ts, attr, std::this_thread::get_id()});
    // Keeps only the pointer of the latest onEvent; the other callbacks ignore theirs.
    m_userData = userData;
  }
  void onJoined(const char* userId, bool success, void* userData) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_joined.push_back(std::string(userId) + (success ? ":true" : ":false"));
    m_joinedThread = std::this_thread::get_id();
  }
  void onSubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                   void* userData) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // User "u1", channel "v0", type 2 and code 0 give "u1|v0|2|0".
    m_subscribe.push_back(std::string(userId) + "|" + channelId + "|" + std::to_string(type) + "|" +
                          std::to_string(code));
  }
  void onUnsubscribe(const char* userId, const char* channelId, MediaChannelType type, int code,
                     void* userData) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unsubscribe.push_back(std::string(userId) + "|" + channelId + "|" + std::to_string(type) + "|" +
                            std::to_string(code));
  }
  void onDataChannelStat(const DataChannelStats&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_dataChannelStats;
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<std::string> joined() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_joined;
  }
  std::thread::id joinedThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_joinedThread;
  }
  std::vector<std::string> subscribe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribe;
  }
  std::vector<std::string> unsubscribe() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unsubscribe;
  }
  int dataChannelStats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dataChannelStats;
  }
  void* userData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_userData;
  }

 private:
  std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
  std::vector<std::string> m_joined;
  // Until the first onJoined this is a default id, which equals no running thread's id; each later
  // call overwrites it.
  std::thread::id m_joinedThread;
  std::vector<std::string> m_subscribe;
  std::vector<std::string> m_unsubscribe;
  int m_dataChannelStats = 0;
  void* m_userData = nullptr;
};

}  // namespace hosttest
