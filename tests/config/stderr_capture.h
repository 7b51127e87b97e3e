#pragma once
// Collects what the process writes to file descriptor 2 while the object lives, and the lines
// handed to the logger's application callback.
#include <string>
#include <utility>
#include <vector>

namespace configtest {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Ends the capture (once) and returns what was written.
  std::string Finish();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  bool finished_ = false;
  std::string text_;
};

// Registers a log callback for its lifetime; lines are (level, text).
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }

 private:
  static void OnLine(void* user, const char* text, int level);
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace configtest
