#pragma once
// One worker thread with a heap of timed tasks, the live periodic ids and a semaphore that
// wakes the worker. KeloThread adds the posting operations and logging on top.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/task_entry.h"
#include "common/task_semaphore.h"

class ThreadSingle {
 public:
  // Starts the worker. When the worker cannot be started the constructor still returns: the
  // stop flag is set, an error line is logged and every later post is dropped unrun (its
  // future fails with the broken-promise error, so Sync returns its failure value).
  ThreadSingle();
  // Stops the worker after it has run what is due, joins it, and destroys the rest unrun.
  // Called from the worker itself (a task dropping the last owner), it cannot join: it logs an
  // error, and the worker ends on its own once that task returns, running nothing more.
  ~ThreadSingle();

  ThreadSingle(const ThreadSingle&) = delete;
  ThreadSingle& operator=(const ThreadSingle&) = delete;

  // (has entry, due in ns) of the earliest entry.
  std::pair<bool, int64_t> PeekDueTime() const;
  // Runs every entry that is due, with no lock held, and re-arms live periodic tasks.
  void RunDueTasks();

  // Removes every queued entry (one-shot and periodic) and destroys each unrun, outside the
  // queue lock; the posters of one-shot tasks see a broken promise. The worker keeps running.
  void DropQueuedTasks();

  // True on the worker thread.
  bool IsWorkerThread() const;
  // False when the worker could not be started.
  bool HasWorker() const;

 protected:
  // Queues a task due after delay_ms (0: due now) and wakes the worker.
  void Enqueue(int64_t delay_ms, FunctionWrapper task);
  // Queues a task due at due_ns of the monotonic clock; tasks due at the same time run in the
  // order they were queued.
  void EnqueueAt(int64_t due_ns, FunctionWrapper task);
  // Queues a periodic task, first due one period from now; returns its repeat id (1, 2, ...).
  int32_t AddRepeatEntry(int64_t period_ms, FunctionWrapper task);
  // Forgets a repeat id; its entry is discarded unrun when it falls due.
  void RemoveRepeatId(int32_t id);
  // What the destructor does: stop, let the worker finish its pass, join. Idempotent; a derived
  // class calls it first so that no task runs while its own members are being destroyed.
  void StopWorker();

 private:
  // The queue state lives apart from the object so that a worker that outlives a destructor
  // called on itself still has it.
  struct Core {
    void Run();
    std::pair<bool, int64_t> PeekDueTime() const;
    void RunDueTasks();
    bool IsLiveRepeat(int32_t id) const;  // caller holds queue_lock
    // Adds an entry to the heap and wakes the worker; caller holds queue_lock.
    void Push(int64_t due_ns, int64_t period_ms, FunctionWrapper task, int32_t id, bool own_pace);

    std::atomic<bool> stop{false};
    int32_t next_repeat_id = 0;
    uint64_t next_seq = 0;
    std::list<int32_t> repeat_ids;
    std::vector<TaskEntry> heap;
    mutable std::mutex queue_lock;
    TaskSemaphore semaphore;
    std::atomic<std::thread::id> worker_id{};
    std::atomic<bool> has_worker{false};
    std::atomic<bool> abandoned{false};  // the owner was destroyed on the worker: run nothing more
  };

  std::shared_ptr<Core> core_;
  std::thread worker_;
};
