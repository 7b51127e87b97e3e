#pragma once
// A named task thread: posted, delayed, synchronous, asynchronous and periodic tasks on one
// worker (ThreadSingle), with the log lines of Sync and ASync under a log name ("CALL" by default).
//
//   KeloThread thread("control_task");
//   std::future<int> f = thread.Post([] { return 1; });
//   int r = thread.Sync([] { return 7; }, KELO_TASK_NAME("Foo::Bar"), -1);
//   thread.ASync([] { ... }, KELO_TASK_NAME("Foo::Bar"));
//   int32_t id = thread.AddRepeatTask(1000, [] { ... });  thread.RemoveRepeatTask(id);
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "common/clock_helpers.h"
#include "common/sdk_logger.h"
#include "common/thread_single.h"

#define KELO_TASK_NAME_STR2(x) #x
#define KELO_TASK_NAME_STR(x) KELO_TASK_NAME_STR2(x)
// Task name of a posting call: the given qualified function name, ":" and the line number.
#define KELO_TASK_NAME(qualified_name) qualified_name ":" KELO_TASK_NAME_STR(__LINE__)

class KeloThread : public ThreadSingle {
 public:
  // The thread name is not kept and the system thread is not named; the log name is "CALL".
  explicit KeloThread(const std::string& thread_name);
  KeloThread(const std::string& thread_name, const std::string& log_name);
  ~KeloThread();

  const std::string& log_name() const { return log_name_; }

  // Ends the worker and drops every queued task unrun; later posts are dropped too. For owners
  // whose members the tasks use: they stop the thread before those members go.
  void Stop() {
    StopWorker();
    DropQueuedTasks();
  }

  // Queues the task (due now) and returns its future; on the worker itself it runs at once.
  template <typename F>
  auto Post(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<Result()> packaged(std::forward<F>(task));
    auto future = packaged.get_future();
    if (IsWorkerThread()) {
      packaged();
    } else {
      Enqueue(0, FunctionWrapper(std::move(packaged)));
    }
    return future;
  }

  // Queues the task due after delay_ms, also when called on the worker (a delay of 0 then runs
  // it behind whatever is already due).
  template <typename F>
  auto PostDelayed(F&& task, int64_t delay_ms) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<Result()> packaged(std::forward<F>(task));
    auto future = packaged.get_future();
    Enqueue(delay_ms, FunctionWrapper(std::move(packaged)));
    return future;
  }

  // Runs the task on the worker and waits for it without time limit. Returns its result, or
  // failure_value when it threw or was destroyed unrun. Logs one information line either way.
  template <typename F>
  auto Sync(F&& task, const char* task_name, std::invoke_result_t<std::decay_t<F>> failure_value)
      -> std::invoke_result_t<std::decay_t<F>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    static_assert(!std::is_void_v<Result>, "Sync hands back a result");
    const int64_t start_ms = GetSteadyTimeMs();
    // Nothing of this object is touched after the wait: a waiter may outlive the thread.
    const std::string log_name = log_name_;
    // The worker turns an exception into text itself, so no exception object is shared between
    // the worker and the waiting thread.
    auto future = Post([fn = std::forward<F>(task)]() mutable {
      SyncOutcome<Result> outcome;
      try {
        outcome.value.emplace(fn());
      } catch (const std::exception& e) {
        outcome.error = e.what();
      } catch (...) {
        outcome.unknown_error = true;
      }
      return outcome;
    });
    std::string error;
    bool unknown_error = false;
    try {
      SyncOutcome<Result> outcome = future.get();
      if (outcome.value) {
        KELO_LOG(kLogInfo, "KeloThread Sync [" << log_name << "] " << TaskName(task_name)
                                               << " cost time: " << (GetSteadyTimeMs() - start_ms)
                                               << " return: " << *outcome.value);
        return std::move(*outcome.value);
      }
      error = std::move(outcome.error);
      unknown_error = outcome.unknown_error;
    } catch (const std::exception& e) {  // the task was destroyed unrun (broken promise)
      error = e.what();
    }
    if (unknown_error) {
      KELO_LOG(kLogInfo, "KeloThread Sync [" << log_name << "] Unknown exception caught");
    } else {
      KELO_LOG(kLogInfo, "KeloThread Sync [" << log_name << "] Exception caught:" << error);
    }
    return failure_value;
  }

  // Posts the task and does not wait; its result and any exception are lost. Two debug lines.
  // Nobody waits, so no future is made: the task is queued as it is (inside its queue entry when
  // it is small, so without an allocation, where a packaged task and its shared state take
  // several), and on the worker itself it runs at once, as Post does.
  template <typename F>
  void ASync(F&& task, const char* task_name) {
    const int64_t start_ms = GetSteadyTimeMs();
    TraceASync(task_name, -1);
    if (IsWorkerThread()) {
      FunctionWrapper::DetachedType<std::decay_t<F>>(std::forward<F>(task)).Call();
    } else {
      Enqueue(0, FunctionWrapper::Detached(std::forward<F>(task)));
    }
    TraceASync(task_name, GetSteadyTimeMs() - start_ms);
  }

  // As ASync, with the task due after delay_ms.
  template <typename F>
  void ASync(F&& task, int64_t delay_ms, const char* task_name) {
    const int64_t start_ms = GetSteadyTimeMs();
    TraceASync(task_name, -1);
    PostDelayed(std::forward<F>(task), delay_ms);
    TraceASync(task_name, GetSteadyTimeMs() - start_ms);
  }

  // Runs task first period_ms after the call, then period_ms after the end of each run, until
  // RemoveRepeatTask. Returns the repeat id: 1, 2, 3 ... per thread (callers keep -1 for none).
  // A run that throws is logged; the task stays periodic.
  int32_t AddRepeatTask(int64_t period_ms, std::function<void()> task);
  // Stops a periodic task; safe from inside the task itself. An unknown id changes nothing.
  void RemoveRepeatTask(int32_t id);

 private:
  template <typename Result>
  struct SyncOutcome {
    std::optional<Result> value;
    std::string error;
    bool unknown_error = false;
  };

  static const char* TaskName(const char* name) { return name ? name : "None"; }
  // The debug line of a posted task (cost_ms < 0) or of its post's end. A peer's messages post
  // tasks at their pace, so each task name, a text of the library's code, is a log site of its own
  // and limited as the sites a peer makes fire are (log_site_limit.h).
  void TraceASync(const char* task_name, int64_t cost_ms) const {
    SdkLogger& logger = SdkLogger::Instance();
    if (!logger.Active()) return;
    std::ostringstream line;
    line << kLogPrefix << "KeloThread ASync [" << log_name_ << "] " << TaskName(task_name);
    if (cost_ms >= 0) line << " cost time:" << cost_ms;
    std::string text = line.str();
    if (AdmitLogSite(TaskName(task_name), cost_ms < 0 ? 0 : 1, kLogDebug, false, text))
      logger.Write(text, kLogDebug);
  }

  std::string log_name_;
};
