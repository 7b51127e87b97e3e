#pragma once
// Records the lines that reach a log callback, from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/sdk_logger.h"

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  static void Callback(void* user_data, const char* text, int level) {
    auto* self = static_cast<LogCapture*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines whose text contains needle.
  std::vector<Line> Matching(const std::string& needle) const {
    std::vector<Line> out;
    for (const Line& line : Lines()) {
      if (line.text.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Registers a LogCapture on the process-wide logger for the lifetime of the object.
class ScopedProcessLogCapture : public LogCapture {
 public:
  ScopedProcessLogCapture() { SdkLogger::Instance().SetLogCallback(this, &LogCapture::Callback); }
  ~ScopedProcessLogCapture() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
};
