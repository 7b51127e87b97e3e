#pragma once
// The monotonic clock that task threads, message loops and the managers read.
#include <cstdint>

// Nanoseconds of the steady clock (monotonic, arbitrary epoch, unaffected by wall-clock changes).
int64_t MonotonicNowNs();

// Milliseconds of the same clock, truncated.
int64_t GetSteadyTimeMs();
// The same value; used for the cost times of the exported functions' synchronous tasks.
int64_t SteadyClockMs();

// Milliseconds since the Unix epoch on the wall clock (the times of reported events).
int64_t WallClockMs();
