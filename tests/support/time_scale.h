#pragma once
// How much longer than on an idle, uninstrumented machine "long enough" is for this test run.
// scripts/test.sh sets KELO_TEST_TIME_SCALE per phase from the build (sanitizers run slower) and from
// the cores the run may use; a test run by hand without it gets 1. Every wait that stands for "long
// enough" (WaitUntil, registration, joins, frames, echoes) goes through Scaled; a wait that holds
// still returns as soon as its condition does, so a larger scale only lengthens what fails anyway.
#include <chrono>
#include <cstdlib>

namespace testsupport {

// The run's factor, at least 1 (an unset, unreadable or smaller value gives 1).
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("KELO_TEST_TIME_SCALE");
    const double value = text ? std::strtod(text, nullptr) : 1.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

// A bound scaled by the run's factor.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * TimeScale()));
}

// The same for a bound given in milliseconds as a number (configuration texts, far-end options).
inline int ScaledMs(int ms) { return static_cast<int>(ms * TimeScale()); }

}  // namespace testsupport
