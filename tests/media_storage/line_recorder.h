/*
 * Collects log text for the lifetime of one object: the constructor registers it with the
 * SdkLogger singleton, the callback appends under the mutex, and tests count matches afterwards.
 */
#pragma once
// The library's log lines as the application's log callback receives them, counted by text.
// KELO_TEST_SHOW_LINES=1 also prints them.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/sdk_logger.h"

class LineRecorder {
 public:
  LineRecorder() { SdkLogger::Instance().SetLogCallback(this, &LineRecorder::OnLine); }
  ~LineRecorder() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  // The logger holds this object's address, and a copy's destructor would clear the callback while
  // the original still expects lines.
  LineRecorder(const LineRecorder&) = delete;
  LineRecorder& operator=(const LineRecorder&) = delete;

  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static void OnLine(void* self, const char* text, int) {
    auto* me = static_cast<LineRecorder*>(self);
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->lines_.emplace_back(text);
    if (std::getenv("KELO_TEST_SHOW_LINES")) fprintf(stderr, "%s\n", text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
