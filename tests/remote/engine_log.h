#pragma once
// The lines strova's engines write, as its log callback delivers them (in the order written),
// collected while the object lives.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "strova_api.h"
#include "wait_until.h"

namespace remotetest {

class EngineLog {
 public:
  EngineLog() { MediaRegisterLogFunc(&EngineLog::OnLine, this); }
  ~EngineLog() { MediaRegisterLogFunc(nullptr, nullptr); }
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  std::vector<std::string> Lines(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until `times` lines hold needle.
  bool Wait(const std::string& needle, size_t times = 1, int timeout_ms = 5000) const {
    return testsupport::WaitUntil([&] { return Lines(needle).size() >= times; },
                                  std::chrono::milliseconds(timeout_ms));
  }

 private:
  static void OnLine(const char* line, void* user) {
    auto* self = static_cast<EngineLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace remotetest
