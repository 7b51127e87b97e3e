#include "common/kelo_thread.h"

KeloThread::KeloThread(const std::string& thread_name) : KeloThread(thread_name, "CALL") {}

KeloThread::KeloThread(const std::string& /*thread_name*/, const std::string& log_name)
    : log_name_(log_name) {}

// The worker ends before the log name goes, since a running task may still log through it.
KeloThread::~KeloThread() { StopWorker(); }

int32_t KeloThread::AddRepeatTask(int64_t period_ms, std::function<void()> task) {
  return AddRepeatEntry(period_ms, FunctionWrapper(std::move(task)));
}

void KeloThread::RemoveRepeatTask(int32_t id) { RemoveRepeatId(id); }
