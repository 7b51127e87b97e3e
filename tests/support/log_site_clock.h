#pragma once
// The log limit's clock in a test's hands (SetLogSiteClock): it stands still while the test runs,
// whatever the machine's load, until the test moves it on. A test that wants to see each of a
// peer's messages logged refills the limit before each one instead of sleeping.
#include <atomic>
#include <cstdint>

#include "common/log_site_limit.h"
#include "site_limit.h"

namespace testsupport {

// Hands the limit the clock `now` while it lives, then its own again.
class ScopedLogSiteClockOf {
 public:
  explicit ScopedLogSiteClockOf(LogSiteClock now) { SetLogSiteClock(now); }
  ~ScopedLogSiteClockOf() { SetLogSiteClock(nullptr); }
  ScopedLogSiteClockOf(const ScopedLogSiteClockOf&) = delete;
  ScopedLogSiteClockOf& operator=(const ScopedLogSiteClockOf&) = delete;
};

class ScopedLogSiteClock : ScopedLogSiteClockOf {
 public:
  ScopedLogSiteClock() : ScopedLogSiteClockOf(&Now) {}

  static void Advance(int64_t ms) { now_ms_ += ms; }
  // The time in which the shared byte budget fills again by `bytes`.
  static int64_t TimeFor(int64_t bytes) { return bytes * 1000 / logtext::SiteLimit::kBytesPerSecond; }
  // Moves it on by the time in which every site's bucket and the byte budget fill from empty.
  static void Refill() { Advance(TimeFor(logtext::SiteLimit::kByteBurst)); }

 private:
  static int64_t Now() { return now_ms_.load(); }
  static inline std::atomic<int64_t> now_ms_{1000000};
};

// For a test of what the library's sites write, not of how often: while one lives, the limit's clock
// moves on by a full refill each time the limit reads it, so every line is written.
class ScopedUnlimitedLogSites : ScopedLogSiteClockOf {
 public:
  ScopedUnlimitedLogSites() : ScopedLogSiteClockOf(&Now) {}

 private:
  static int64_t Now() {
    return now_ms_ += ScopedLogSiteClock::TimeFor(logtext::SiteLimit::kByteBurst + (int64_t{1} << 20));
  }
  static inline std::atomic<int64_t> now_ms_{1000000};
};

}  // namespace testsupport
