#include "common/thread_single.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include "common/clock_helpers.h"
#include "common/log_site_limit.h"
#include "common/sdk_logger.h"

ThreadSingle::ThreadSingle() : core_(std::make_shared<Core>()) {
  try {
    std::shared_ptr<Core> core = core_;
    worker_ = std::thread([core] { core->Run(); });
    core_->has_worker.store(true);
  } catch (const std::exception& e) {
    core_->stop.exchange(true);
    KELO_LOG(kLogError, "ThreadSingle cannot start its worker: " << e.what());
  }
}

ThreadSingle::~ThreadSingle() { StopWorker(); }

void ThreadSingle::StopWorker() {
  core_->stop.exchange(true);
  core_->semaphore.Post();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      KELO_LOG(kLogError, "ThreadSingle destroyed from its own worker; the worker ends after this task");
      core_->abandoned.store(true);
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  // Entries left in the heap are destroyed unrun with the core (here, or when a detached worker ends).
}

std::pair<bool, int64_t> ThreadSingle::PeekDueTime() const { return core_->PeekDueTime(); }

void ThreadSingle::RunDueTasks() { core_->RunDueTasks(); }

bool ThreadSingle::IsWorkerThread() const { return core_->worker_id.load() == std::this_thread::get_id(); }

bool ThreadSingle::HasWorker() const { return core_->has_worker.load(); }

void ThreadSingle::Enqueue(int64_t delay_ms, FunctionWrapper task) {
  EnqueueAt(MonotonicNowNs() + delay_ms * 1000000, std::move(task));
}

void ThreadSingle::EnqueueAt(int64_t due_ns, FunctionWrapper task) {
  if (!core_->has_worker.load()) return;  // nothing would ever run it: drop it now
  std::lock_guard<std::mutex> lock(core_->queue_lock);
  core_->Push(due_ns, 0, std::move(task), 0, InOwnLogPace());
}

int32_t ThreadSingle::AddRepeatEntry(int64_t period_ms, FunctionWrapper task) {
  std::lock_guard<std::mutex> lock(core_->queue_lock);
  const int32_t id = ++core_->next_repeat_id;
  core_->repeat_ids.push_back(id);
  core_->Push(MonotonicNowNs() + period_ms * 1000000, period_ms, std::move(task), id, true);
  return id;
}

void ThreadSingle::Core::Push(int64_t due_ns, int64_t period_ms, FunctionWrapper task, int32_t id,
                              bool own_pace) {
  heap.emplace_back(due_ns, period_ms, std::move(task), id, next_seq++);
  heap.back().own_pace = own_pace;
  std::push_heap(heap.begin(), heap.end(), TaskEntryLater());
  semaphore.Post();
}

void ThreadSingle::RemoveRepeatId(int32_t id) {
  std::lock_guard<std::mutex> lock(core_->queue_lock);
  core_->repeat_ids.remove(id);
}

void ThreadSingle::DropQueuedTasks() {
  std::vector<TaskEntry> dropped;
  {
    std::lock_guard<std::mutex> lock(core_->queue_lock);
    dropped.swap(core_->heap);
  }
  // Destroyed here, with no lock held: a task's captures may post or log when they go.
}

void ThreadSingle::Core::Run() {
  worker_id.store(std::this_thread::get_id());
  // No early return on a stop that came before the worker got going: the first pass still runs
  // what was posted before the destructor began.
  for (;;) {
    const auto [has_entry, due] = PeekDueTime();
    if (has_entry) {
      semaphore.WaitUntil(due);
    } else {
      semaphore.Wait();
    }
    // A stop seen before the pass still gets this pass, so every post made before the
    // destructor began runs.
    const bool stopping = stop.load();
    RunDueTasks();
    if (stopping || abandoned.load()) break;
  }
  if (abandoned.load()) {
    // The owner is gone: free what is left here, as the worker ends, rather than with the core.
    std::vector<TaskEntry> left;
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      left.swap(heap);
    }
  }
}

std::pair<bool, int64_t> ThreadSingle::Core::PeekDueTime() const {
  std::lock_guard<std::mutex> lock(queue_lock);
  if (heap.empty()) return {false, 0};
  return {true, heap.front().due};
}

bool ThreadSingle::Core::IsLiveRepeat(int32_t id) const {
  return std::find(repeat_ids.begin(), repeat_ids.end(), id) != repeat_ids.end();
}

void ThreadSingle::Core::RunDueTasks() {
  std::vector<TaskEntry> ready;
  std::vector<TaskEntry> discarded;  // removed periodic tasks, freed after the lock is released
  {
    std::lock_guard<std::mutex> lock(queue_lock);
    while (!heap.empty() && MonotonicNowNs() >= heap.front().due) {
      std::pop_heap(heap.begin(), heap.end(), TaskEntryLater());
      TaskEntry entry = std::move(heap.back());
      heap.pop_back();
      if (entry.id != 0 && !IsLiveRepeat(entry.id)) {
        discarded.push_back(std::move(entry));
      } else {
        ready.push_back(std::move(entry));
      }
    }
  }
  discarded.clear();

  for (TaskEntry& entry : ready) {
    if (abandoned.load()) break;
    // A task's failure is logged and never ends the worker.
    try {
      // A periodic task runs at the library's own pace, and so does a task it queued: what they log
      // is the library's own.
      std::optional<OwnLogPace> own_pace;
      if (entry.own_pace) own_pace.emplace(true);
      entry.task.Call();
    } catch (const std::exception& e) {
      KELO_LOG(kLogError, "ThreadSingle task exception: " << e.what());
    } catch (...) {
      KELO_LOG(kLogError, "ThreadSingle task unknown exception");
    }
    if (entry.id > 0) {
      std::lock_guard<std::mutex> lock(queue_lock);
      if (IsLiveRepeat(entry.id)) {
        // The next run is due one period after the end of this one.
        Push(MonotonicNowNs() + entry.period * 1000000, entry.period, std::move(entry.task), entry.id, true);
      }
    }
  }
  // One-shot tasks, and periodic tasks removed meanwhile, are freed here, after their run.
}
