#pragma once
// Timing assertions are loose on a loaded machine and skipped under sanitizers, which slow threads unevenly.

namespace testsupport {

bool UnderSanitizer();

}  // namespace testsupport

// Skips the rest of a test whose value lies in its timing when a sanitizer runs.
#define KELO_SKIP_TIMING_UNDER_SANITIZER()                                         \
  do {                                                                             \
    if (::testsupport::UnderSanitizer()) GTEST_SKIP() << "timing under sanitizer"; \
  } while (0)
