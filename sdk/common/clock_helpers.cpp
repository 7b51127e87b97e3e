/*
 * Reads the std::chrono clocks; both steady millisecond helpers divide the same nanosecond source,
 * so their values compare with each other but not with WallClockMs.
 */
#include "common/clock_helpers.h"

#include <chrono>

int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t GetSteadyTimeMs() { return MonotonicNowNs() / 1000000; }

int64_t SteadyClockMs() { return MonotonicNowNs() / 1000000; }

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
