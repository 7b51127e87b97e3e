#pragma once
// Collects the lines a library's log callback delivers (void (const char* line, void* user)), for
// tests that look for a line; lines arrive from the library's log thread.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "wait_until.h"

namespace testsupport {

class LogLines {
 public:
  static void onLine(const char* line, void* user) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  // Lines containing text so far.
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits up to 10 s for at least atLeast lines containing text; their count then.
  size_t waitCount(const std::string& text, size_t atLeast = 1) {
    WaitUntil([&] { return count(text) >= atLeast; }, std::chrono::seconds(10));
    return count(text);
  }
  bool waitFor(const std::string& text) { return waitCount(text) > 0; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
