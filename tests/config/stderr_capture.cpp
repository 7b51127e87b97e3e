/*
 * Collects what a test writes to standard error, by pointing descriptor 2 at an in-memory file
 * until Finish, and the lines SdkLogger hands to its callback while a LogRecorder lives.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/sdk_logger.h"

namespace configtest {

StderrCapture::StderrCapture() {
  file_fd_ = memfd_create("kelo_stderr", 0);  // in memory: nothing depends on a writable /tmp
  std::fflush(stderr);
  saved_fd_ = dup(2);
  dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  // The destructor calls Finish again, and a second pass would close descriptors that may by then
  // belong to something else.
  if (finished_) return text_;
  finished_ = true;
  // Buffered text must reach the memory file before descriptor 2 is switched back.
  std::fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // Descriptor 2 shared this file's position and left it at the end, so reading names its own
  // offset.
  while ((n = pread(file_fd_, buffer, sizeof(buffer), offset)) > 0) {
    text_.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  close(file_fd_);
  return text_;
}

LogRecorder::LogRecorder() { SdkLogger::Instance().SetLogCallback(this, &LogRecorder::OnLine); }

LogRecorder::~LogRecorder() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }

void LogRecorder::OnLine(void* user, const char* text, int level) {
  static_cast<LogRecorder*>(user)->lines_.emplace_back(level, text ? text : "");
}

}  // namespace configtest
