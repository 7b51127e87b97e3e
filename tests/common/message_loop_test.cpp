// The message loop on its own thread: due order, stop and clear, posts after stop, many posters.
#include "common/message_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait_until.h"

using ::testing::ElementsAre;

namespace {

class Recorder {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A loop with its thread, shut down in the owner's order: Stop, Clear, join.
class RunningLoop {
 public:
  explicit RunningLoop(std::function<void()> stop_hook = nullptr) {
    if (stop_hook) loop.SetStopHook(std::move(stop_hook));
    thread = std::thread([this] { loop.Run(); });
  }
  ~RunningLoop() { Shutdown(); }
  void Shutdown() {
    if (!thread.joinable()) return;
    loop.Stop();
    loop.Clear();
    thread.join();
  }
  MessageLoop loop;
  std::thread thread;
};

// Records the thread that destroys it.
struct DestroyWitness {
  explicit DestroyWitness(std::promise<std::thread::id>* p) : promise(p) {}
  DestroyWitness(const DestroyWitness&) = delete;
  ~DestroyWitness() { promise->set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>* promise;
};

}  // namespace

TEST(MessageLoop, TaskRunsOnTheLoopThreadWithoutBlockingThePoster) {
  RunningLoop running;
  std::promise<std::thread::id> ran_on;
  std::promise<void> release;
  auto released = release.get_future().share();
  running.loop.Post(
      [&, released] {
        ran_on.set_value(std::this_thread::get_id());
        released.wait();
      },
      0);
  // Post returned while the task is still blocked.
  const std::thread::id id = ran_on.get_future().get();
  EXPECT_EQ(id, running.thread.get_id());
  EXPECT_NE(id, std::this_thread::get_id());
  release.set_value();
}

TEST(MessageLoop, LaterPostDueNowOvertakesADelayedOne) {
  RunningLoop running;
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point a_time;
  running.loop.Post(
      [&] {
        a_time = std::chrono::steady_clock::now();
        recorder.Add("A");
      },
      50);
  running.loop.Post([&] { recorder.Add("B"); }, 0);
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_THAT(recorder.Events(), ElementsAre("B", "A"));
  EXPECT_GE(a_time - start, std::chrono::milliseconds(50));
}

TEST(MessageLoop, PostAfterStopNeverRunsAndIsFreedOnThePostingThread) {
  RunningLoop running;
  running.loop.Stop();
  std::promise<std::thread::id> destroyed_on;
  auto destroyed = destroyed_on.get_future();
  std::atomic<bool> ran{false};
  auto witness = std::make_shared<DestroyWitness>(&destroyed_on);
  running.loop.Post([&ran, witness] { ran = true; }, 0);
  witness.reset();  // the loop's copy is the last holder now, unless it was dropped already
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), std::this_thread::get_id());
  running.Shutdown();
  EXPECT_FALSE(ran.load());
}

TEST(MessageLoop, StopDuringATaskLetsItFinishAndDropsTheQueue) {
  std::promise<std::thread::id> stop_hook_on;
  RunningLoop running([&] { stop_hook_on.set_value(std::this_thread::get_id()); });
  Recorder recorder;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  running.loop.Post(
      [&, released] {
        started.set_value();
        released.wait();
        recorder.Add("long task finished");
      },
      0);
  started.get_future().wait();
  running.loop.Post([&] { recorder.Add("queued"); }, 0);
  running.loop.Stop();
  release.set_value();
  const std::thread::id loop_thread = running.thread.get_id();
  running.thread.join();
  running.loop.Clear();
  EXPECT_THAT(recorder.Events(), ElementsAre("long task finished"));
  EXPECT_EQ(stop_hook_on.get_future().get(), loop_thread);
}

TEST(MessageLoop, EmptyAndThrowingTasksDoNotStopTheLoop) {
  ScopedProcessLogCapture capture;
  Recorder recorder;
  {
    RunningLoop running;
    running.loop.Post(std::function<void()>(), 0);
    running.loop.Post([] { throw std::runtime_error("loop task failed"); }, 0);
    running.loop.Post([] { throw 1; }, 0);
    running.loop.Post([&] { recorder.Add("after"); }, 0);
    ASSERT_TRUE(recorder.WaitForCount(1));
  }
  const auto lines = capture.Matching("MessageLoop task");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Module[kelo] : MessageLoop task exception: loop task failed");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[1].text, "Module[kelo] : MessageLoop task unknown exception");
}

TEST(MessageLoop, ManyPostersAllRunOnce) {
  RunningLoop running;
  constexpr int kPosters = 8;
  constexpr int kPerPoster = 500;
  std::atomic<int> runs{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerPoster; ++i) running.loop.Post([&] { ++runs; }, 0);
    });
  }
  for (auto& t : posters) t.join();
  testsupport::WaitUntil([&] { return runs.load() >= kPosters * kPerPoster; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(1));
  EXPECT_EQ(runs.load(), kPosters * kPerPoster);
}

TEST(MessageLoop, ClearDropsPendingMessagesAndHooksRun) {
  std::atomic<int> passes{0};
  std::atomic<bool> started{false};
  std::atomic<bool> ran{false};
  {
    MessageLoop loop;
    loop.SetStartHook([&] { started = true; });
    loop.SetPassHook([&] { ++passes; });
    loop.Post([&] { ran = true; }, 60000);
    loop.Clear();
    std::thread t([&] { loop.Run(); });
    // An empty loop wakes at least every 10 ms, so passes keep coming while idle.
    testsupport::WaitUntil([&] { return passes.load() >= 3; }, std::chrono::seconds(10));
    loop.Stop();
    t.join();
  }
  EXPECT_TRUE(started.load());
  EXPECT_GE(passes.load(), 3);
  EXPECT_FALSE(ran.load());
}
