#pragma once
// One queued task of a ThreadSingle: a one-shot post (id 0) or a periodic task (its repeat id).
#include <cstdint>

#include "common/function_wrapper.h"

struct TaskEntry {
  TaskEntry(int64_t due_ns, int64_t period_ms, FunctionWrapper fn, int32_t repeat_id, uint64_t sequence)
      : id(repeat_id), period(period_ms), due(due_ns), seq(sequence), task(std::move(fn)) {}

  TaskEntry(TaskEntry&&) noexcept = default;
  TaskEntry& operator=(TaskEntry&&) noexcept = default;

  int32_t id;      // 0: one-shot; 1 or more: repeat id of a periodic task
  int64_t period;  // ms: delay before the first run, and the period of a periodic task
  int64_t due;     // ns of the monotonic clock
  uint64_t seq;    // queueing order: of entries due at the same time, the earlier queued runs first
  FunctionWrapper task;
  bool own_pace = false;  // queued by a task of the library's own pace (OwnLogPace), and so itself one
};

// Heap order: an entry ranks below another when it is due later (or, due at the same time, was
// queued later), so the earliest is at the front.
struct TaskEntryLater {
  bool operator()(const TaskEntry& a, const TaskEntry& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};
