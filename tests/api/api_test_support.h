#pragma once
// Shared pieces of the initialisation tests: a log recorder on the application's log callback,
// configuration texts for the testbed; waits go through testsupport::WaitUntil (wait_until.h).
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_remote.h"
#include "wait_until.h"

namespace apitest {

// Records every line the library hands to the application's log callback.
class LogRecorder {
 public:
  LogRecorder() { KELO_registerLogCallback(this, &LogRecorder::OnLog); }
  ~LogRecorder() { KELO_registerLogCallback(nullptr, nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& text) const {
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void OnLog(void* user, const char* text, int level) {
    auto* self = static_cast<LogRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::to_string(level) + " " + text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records the signal states the application's callback receives.
class StateRecorder {
 public:
  StateRecorder() { KELO_registerSignalStateCallback(this, &StateRecorder::OnState); }
  ~StateRecorder() { KELO_registerSignalStateCallback(nullptr, nullptr); }
  std::vector<int> States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  bool Saw(int state) const {
    for (int s : States())
      if (s == state) return true;
    return false;
  }

 private:
  static void OnState(void* user, int state) {
    auto* self = static_cast<StateRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->states_.push_back(state);
  }
  mutable std::mutex mutex_;
  std::vector<int> states_;
};

// A private-mode configuration against a broker at 127.0.0.1:port; extra members are appended.
inline std::string PrivateConfig(const std::string& device_id, int port, const std::string& extra = "") {
  return "{\"device_id\":\"" + device_id + "\",\"device_name\":\"test console\",\"cloud_mode\":\"private\"," +
         "\"server_ip\":\"127.0.0.1\",\"server_port\":" + std::to_string(port) +
         ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":8080,\"max_streams\":4,\"mqtt_timeout\":3000" +
         (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace apitest
