#pragma once
// The tests' one bounded wait: a condition polled until it holds or a time limit passes. Limits are
// meant to be generous (tests run on loaded machines and under sanitizers) and are scaled by the run's
// factor (time_scale.h); a wait that holds returns as soon as the condition does, so a generous limit
// costs nothing when things work.
#include <chrono>
#include <thread>

#include "time_scale.h"

namespace testsupport {

inline constexpr std::chrono::milliseconds kPollStep{10};

// Calls pred every step until it returns true (then true) or timeout (scaled) has passed (then false). pred
// is called at least once, and once more at or after the deadline, so a condition that holds in time is never
// reported as missed because the waiting thread was late.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step = kPollStep) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= deadline;
    if (pred()) return true;
    if (past) return false;
    std::this_thread::sleep_for(step);
  }
}

// Calls find every step until what it returns tests true (a non-empty std::optional, a non-null
// pointer, a positive count) or timeout (scaled) has passed; returns the last result found either way.
template <typename Find>
auto WaitForValue(Find&& find, std::chrono::milliseconds timeout, std::chrono::milliseconds step = kPollStep)
    -> decltype(find()) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= deadline;
    auto found = find();
    if (found || past) return found;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace testsupport
