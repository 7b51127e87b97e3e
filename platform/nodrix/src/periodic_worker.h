#pragma once
// A thread that calls a function at a fixed rate: the virtual camera, desktop and microphone.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nodrix {

class PeriodicWorker {
 public:
  PeriodicWorker() = default;
  ~PeriodicWorker() { Stop(); }
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Calls tick(0), tick(1), ... every period_us on a new thread until tick returns false or Stop
  // runs. tick must catch what it throws. A running worker is stopped first.
  void Start(int64_t period_us, std::function<bool(uint64_t)> tick);
  // No tick runs after this returns; called from inside a tick, none runs after that tick.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace nodrix
