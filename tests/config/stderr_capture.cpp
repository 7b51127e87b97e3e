#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/sdk_logger.h"
#include "temp_dir.h"

namespace configtest {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/kelo_stderr_XXXXXX";
  file_fd_ = mkstemp(name);
  path_ = name;
  std::fflush(stderr);
  saved_fd_ = dup(2);
  dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (finished_) return text_;
  finished_ = true;
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  close(file_fd_);
  text_ = testsupport::ReadWholeFile(path_);
  unlink(path_.c_str());
  return text_;
}

LogRecorder::LogRecorder() { SdkLogger::Instance().SetLogCallback(this, &LogRecorder::OnLine); }

LogRecorder::~LogRecorder() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }

void LogRecorder::OnLine(void* user, const char* text, int level) {
  static_cast<LogRecorder*>(user)->lines_.emplace_back(level, text ? text : "");
}

}  // namespace configtest
