#pragma once
// A connection's own thread: every report to the owner runs here, one at a time and in order,
// together with a periodic tick. GStreamer's threads only queue work for it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nodrix {

class CallbackThread {
 public:
  CallbackThread() : state_(std::make_shared<State>()) {}
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // Starts the thread; tick runs about every tick_ms between queued functions.
  void Start(int tick_ms, std::function<void()> tick);
  // Queues fn; dropped once Stop has begun.
  void Post(std::function<void()> fn);
  // Nothing runs after this returns. Called on the thread itself (from a queued function), the
  // thread ends when that function returns and nothing more of it runs.
  void Stop();
  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

 private:
  // Shared with the thread, which may outlive this object when stopped from inside.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    int tick_ms = 100;
    std::function<void()> tick;
  };
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace nodrix
