#pragma once
// Test side of the MQTT wrapper's three callbacks: keeps every log line, event and message, and
// passes the wrapper's error lines to the SDK logger the way the signal client does, so tests can
// assert on the exact lines an application's log callback receives.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "log_site_clock.h"
#include "time_scale.h"
#include "signal/kmqtt_wrapper.h"

struct KmqttReceived {
  std::string msg;
  std::string source;
  int type = 0;
};

class KmqttProbe {
 public:
  KmqttProbe() {
    SdkLogger::Instance().SetLogCallback(this, &KmqttProbe::OnSdkLine);
    KMQTT_registerLog(this, &KmqttProbe::OnLog);
    KMQTT_registerEvent(this, &KmqttProbe::OnEvent);
    KMQTT_registerMessageCallback(this, &KmqttProbe::OnMessage);
  }
  ~KmqttProbe() {
    KMQTT_deInit();
    KMQTT_registerLog(nullptr, nullptr);
    SdkLogger::Instance().SetLogCallback(nullptr, nullptr);
  }

  // Lines as the application's log callback sees them ("Module[kelo] : KMQTT: ...").
  std::vector<std::string> SdkLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sdk_lines_;
  }
  bool HasSdkLine(const std::string& line) const {
    for (const auto& l : SdkLines())
      if (l == line) return true;
    return false;
  }
  // Every wrapper line (all levels) that contains text.
  bool HasWrapperText(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : wrapper_lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    sdk_lines_.clear();
    wrapper_lines_.clear();
  }
  bool WaitForSdkLine(const std::string& line, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] {
      for (const auto& l : sdk_lines_)
        if (l == line) return true;
      return false;
    });
  }
  std::vector<int> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] { return events_.size() >= count; });
  }
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, testsupport::Scaled(timeout), [&] { return messages_.size() >= count; });
  }
  std::vector<KmqttReceived> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  // The probe shows what the wrapper's sites write, not how often: none is held back.
  testsupport::ScopedUnlimitedLogSites unlimited_;
  static void OnSdkLine(void* user, const char* text, int level) {
    auto* self = static_cast<KmqttProbe*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->sdk_lines_.push_back(text);
    self->cond_.notify_all();
  }
  static void OnLog(void* user, const char* text, int level) {
    auto* self = static_cast<KmqttProbe*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->wrapper_lines_.push_back(text);
    }
    if (level == KMQTT_LOG_ERROR) KELO_LOG(kLogError, text);
  }
  static int OnEvent(void* user, const char*, int, int state) {
    auto* self = static_cast<KmqttProbe*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(state);
    self->cond_.notify_all();
    return 0;
  }
  static void OnMessage(void* user, const char* msg, int msg_length, const char* source, int source_length,
                        int type) {
    auto* self = static_cast<KmqttProbe*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back({std::string(msg, msg_length), std::string(source, source_length), type});
    self->cond_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::string> sdk_lines_;
  std::vector<std::string> wrapper_lines_;
  std::vector<int> events_;
  std::vector<KmqttReceived> messages_;
};

// base + "-" + this process's id: a client or topic name no other test process uses.
inline std::string Id(const std::string& base) { return base + "-" + std::to_string(getpid()); }

// "Module[kelo] : KMQTT: " + text: a wrapper error line as the application sees it.
inline std::string KmqttSdkLine(const std::string& text) {
  return std::string(kLogPrefix) + "KMQTT: " + text;
}
