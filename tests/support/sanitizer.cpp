#include "sanitizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace testsupport {
namespace {

bool BuiltWithSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A test that asks is one that checks something only without a sanitizer (or skips): its name goes
// to the file KELO_SANITIZER_PARTS_FILE names, so that scripts/test.sh runs it again in the plain
// build. One short append per call, whole lines even with several test programs writing at once.
void NoteTestWithAPlainPart() {
  const char* path = std::getenv("KELO_SANITIZER_PARTS_FILE");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!path || !*path || !info) return;
  const std::string line = std::string(info->test_suite_name()) + "." + info->name() + "\n";
  // Once a test: some ask for every frame they send.
  static std::mutex mutex;
  static std::string noted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (line == noted) return;
    noted = line;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace

bool UnderSanitizer() {
  if (!BuiltWithSanitizer()) return false;
  NoteTestWithAPlainPart();
  return true;
}

}  // namespace testsupport
