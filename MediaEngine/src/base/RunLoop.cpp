#include "base/RunLoop.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>

#include "log/engine_log.h"

namespace strova {
namespace {

// A task that fails while its failure is being logged (the log sink's own loop) must not
// recurse into the log again; such failures go to stderr.
thread_local bool t_reportingFailure = false;

void reportFailure(const char* what) {
  if (t_reportingFailure) {
    std::fprintf(stderr, "strova: task failed while reporting a failure: %s\n", what);
    return;
  }
  t_reportingFailure = true;
  LOG_ERROR("task failed: " << what);
  t_reportingFailure = false;
}

}  // namespace

RunLoop* RunLoop::create() {
  RunLoop* loop = new RunLoop();
  // The id is recorded before the worker can look at the queue, so post() from the worker
  // always recognises its own thread.
  std::unique_lock<std::mutex> lock(loop->m_mutex);
  try {
    loop->m_thread = std::thread([loop] { loop->run(); });
  } catch (...) {
    lock.unlock();
    delete loop;
    throw;
  }
  loop->m_workerId = loop->m_thread.get_id();
  return loop;
}

void RunLoop::destroy(RunLoop* loop) {
  if (loop == nullptr) return;
  if (loop->isWorkerThread()) {
    LOG_ERROR("refused: a loop cannot be destroyed from its own worker");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(loop->m_mutex);
    loop->m_stop = true;
  }
  loop->m_cond.notify_all();
  loop->m_thread.join();
  delete loop;  // tasks appended after the worker's last swap are dropped here
}

void RunLoop::runGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    reportFailure(e.what());
  } catch (...) {
    reportFailure("unknown exception");
  }
}

void RunLoop::post(const Task& task) {
  if (!task) {
    LOG_ERROR("refused: empty task");
    return;
  }
  if (isWorkerThread()) {
    runGuarded(task);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(task);
  }
  m_cond.notify_all();
}

void RunLoop::enqueue(Task&& task) {
  if (!task) {
    LOG_ERROR("refused: empty task");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(task));
  }
  m_cond.notify_all();
}

void RunLoop::postTask(const Task& task) {
  Task copy = task;
  enqueue(std::move(copy));
}

bool RunLoop::invoke(const Task& task) {
  if (!task) {
    LOG_ERROR("refused: empty task");
    return false;
  }
  if (isWorkerThread()) {
    runGuarded(task);
    return true;
  }
  // A wrapper dropped unrun (loop destroyed first) breaks the promise, which ends the wait.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  enqueue([task, done] {
    runGuarded(task);
    done->set_value(true);
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

size_t RunLoop::queuedTaskCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

void RunLoop::run() {
  for (;;) {
    std::deque<Task> batch;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_queue.empty() && !m_stop) m_cond.wait_for(lock, std::chrono::milliseconds(10));
      // The flag is read with the swap: everything queued before destroy() runs in this batch.
      stopping = m_stop;
      batch.swap(m_queue);
    }
    for (const Task& task : batch) runGuarded(task);
    batch.clear();
    if (stopping) return;
  }
}

}  // namespace strova
