/*
 * Collects what an engine reports to its observer so that a test can wait for it and compare it
 * afterwards. Room callbacks become lines through one shared helper, while engine events go to a
 * list of their own. Both happen under one mutex and wake the waiting calls, so callbacks may
 * arrive on other threads than the test's. Readers get copies, and waits look at everything stored
 * since the last clear, so something that came before the wait began still counts.
 */
#pragma once
// An IMediaObserver that writes every room callback as one text line ("joined u1 1",
// "state 2", "added u2 t1 2", ...) and keeps the engine events, with the thread of each call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "time_scale.h"
#include "IMediaObserver.h"

namespace roomtest {

struct Event {
  int code = 0;
  int level = 0;
  std::string attr;
};

class RoomObserver : public IMediaObserver {
 public:
  void onMediaEngineState(MediaEngineState state, void*) override { add("state " + std::to_string(state)); }
  void onJoined(const char* userId, bool success, void*) override {
    add(std::string("joined ") + userId + (success ? " 1" : " 0"));
  }
  void onUserLeaved(const char* userId, void*) override { add(std::string("leaved ") + userId); }
  void onUserKicked(const char* userId, void*) override { add(std::string("kicked ") + userId); }
  void onRemoteMediaChannelAdded(const char* userId, const char* channelId, MediaChannelType type,
                                 void*) override {
    add(std::string("added ") + userId + " " + channelId + " " + std::to_string(type));
  }
  void onRemoteMediaChannelRemoved(const char* userId, const char* channelId, MediaChannelType type,
                                   void*) override {
    add(std::string("removed ") + userId + " " + channelId + " " + std::to_string(type));
  }
  void onRemoteMediaChannelMute(const char* userId, const char* channelId, MediaChannelType type, bool mute,
                                void*) override {
    add(std::string("mute ") + userId + " " + channelId + " " + std::to_string(type) + (mute ? " 1" : " 0"));
  }
  void onCustomDataFromSignal(const char* userId, const char* data, int length, void*) override {
    // The explicit length keeps zero bytes: the three bytes a, 0, b from "peer" give a line of 15
    // characters.
    add(std::string("custom ") + userId + " " + std::string(data, static_cast<size_t>(length)));
  }
  void onEvent(const char*, int level, int event, int64_t, const char* attr, void*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback passes level before event, but Event holds the code first. No thread is stored
    // here, so threads() covers the lines only.
    events_.push_back({event, level, attr});
    cv_.notify_all();
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines that begin with prefix, in order.
  std::vector<std::string> linesWith(const std::string& prefix) {
    std::vector<std::string> out;
    // lines() takes the lock and returns a copy, so this method must not hold the mutex itself.
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Code 0 selects all events.
  std::vector<Event> events(int code = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (code == 0 || e.code == code) out.push_back(e);
    }
    return out;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Matches whole lines, unlike linesWith, and `times` is a total: after one "joined L 1", waiting
  // for a second join needs times = 2.
  bool waitLine(const std::string& line, int timeoutMs = 10000, size_t times = 1) {
    return waitUntil([&] { return countLocked(line) >= times; }, timeoutMs);
  }
  bool waitEvent(int code, int timeoutMs = 10000, size_t times = 1) {
    return waitUntil(
        [&] {
          // Runs with mutex_ already held by waitUntil, so it reads events_ directly; calling
          // events() would lock the mutex twice.
          size_t n = 0;
          for (const auto& e : events_) n += e.code == code;
          return n >= times;
        },
        timeoutMs);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    events_.clear();
    threads_.clear();
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // Pushed together with the line, so threads_[i] belongs to lines_[i].
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  size_t countLocked(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Checks pred before sleeping and returns its last result, so false means the scaled timeout
    // passed.
    return cv_.wait_for(lock, testsupport::Scaled(std::chrono::milliseconds(timeoutMs)), pred);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::vector<Event> events_;
};

}  // namespace roomtest
