#pragma once
// One queued task of a ThreadSingle: a one-shot post (id 0) or a periodic task (its repeat id).
#include <cstdint>

#include "common/clock_helpers.h"
#include "common/function_wrapper.h"

struct TaskEntry {
  // Reads the monotonic clock: due = now + period_ms milliseconds.
  TaskEntry(int64_t period_ms, FunctionWrapper fn, int32_t repeat_id)
      : id(repeat_id), period(period_ms), due(MonotonicNowNs() + period_ms * 1000000), task(std::move(fn)) {}

  TaskEntry(TaskEntry&&) noexcept = default;
  TaskEntry& operator=(TaskEntry&&) noexcept = default;

  int32_t id;      // 0: one-shot; 1 or more: repeat id of a periodic task
  int64_t period;  // ms: delay before the first run, and the period of a periodic task
  int64_t due;     // ns of the monotonic clock
  FunctionWrapper task;
};

// Heap order: an entry ranks below another when it is due later, so the earliest is at the front.
struct TaskEntryLater {
  bool operator()(const TaskEntry& a, const TaskEntry& b) const { return a.due > b.due; }
};
