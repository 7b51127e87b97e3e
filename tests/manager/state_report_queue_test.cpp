// The window state reports to the application: each window's in the order its states changed,
// whichever thread made a change, with no thread waiting for another's callback.
#include "manager/shared/state_report_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

StateReport Report(int32_t conn_fd, int32_t state) { return StateReport{"gw", 2, conn_fd, state}; }

// What the application heard: "<window> <state>", each with the thread it heard it on.
class Heard {
 public:
  void Add(const StateReport& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.emplace_back(std::to_string(r.conn_fd) + " " + std::to_string(r.state),
                        std::this_thread::get_id());
  }
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> states;
    for (const auto& entry : heard_) states.push_back(entry.first);
    return states;
  }
  std::thread::id ThreadOf(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < heard_.size() ? heard_[index].second : std::thread::id();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::thread::id>> heard_;
};

// A disconnect (another thread) takes window 0 down while its "connected" is being delivered: its
// Deliver returns at once, and the delivering thread hands on the 0 after the 2. Window 1 is
// delivered meanwhile by its own thread.
TEST(StateReportQueue, AStateChangedDuringAnotherThreadsDeliveryComesAfterIt) {
  StateReportQueue queue;
  Heard heard;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> release{false};
  const auto deliver = [&](const StateReport& r) {
    heard.Add(r);
    if (r.conn_fd == 0 && r.state == 2) {
      in_callback = true;
      // on purpose: holds the callback until the other thread is done, bounded
      WaitUntil([&] { return release.load(); }, 10s);
    }
  };
  std::thread engine([&] {
    queue.Queue(Report(0, 2));
    queue.Deliver(0, deliver);
  });
  ASSERT_TRUE(WaitUntil([&] { return in_callback.load(); }, 10s));
  std::thread disconnect([&] {
    queue.Queue(Report(0, 0));
    queue.Deliver(0, deliver);
    queue.Queue(Report(1, 1));
    queue.Deliver(1, deliver);
  });
  disconnect.join();  // returns without waiting for the callback under way
  EXPECT_EQ(heard.States(), (std::vector<std::string>{"0 2", "1 1"}));
  release = true;
  engine.join();
  EXPECT_EQ(heard.States(), (std::vector<std::string>{"0 2", "1 1", "0 0"}));
  EXPECT_EQ(heard.ThreadOf(0), heard.ThreadOf(2)) << "the 0 is handed on by the thread that delivered the 2";
}

// A callback that changes its own window's state again (the application disconnects the window
// from its state callback) neither blocks nor hears the new state before the one it is in.
TEST(StateReportQueue, ACallbackMayChangeItsWindowAgain) {
  StateReportQueue queue;
  Heard heard;
  StateReportQueue::DeliverFn deliver = [&](const StateReport& r) {
    heard.Add(r);
    if (r.state == 2) {
      queue.Queue(Report(0, 0));
      queue.Deliver(0, deliver);
      EXPECT_EQ(heard.States(), std::vector<std::string>{"0 2"});
    }
  };
  queue.Queue(Report(0, 2));
  queue.Deliver(0, deliver);
  EXPECT_EQ(heard.States(), (std::vector<std::string>{"0 2", "0 0"}));
}

// Many threads changing one window: every change is heard once, and in the order of the changes.
TEST(StateReportQueue, EveryChangeIsHeardOnceInTheOrderOfTheChanges) {
  StateReportQueue queue;
  std::mutex change_mutex;  // the lock under which a change is made and queued
  int32_t next = 0;
  Heard heard;
  const auto deliver = [&](const StateReport& r) { heard.Add(r); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard<std::mutex> lock(change_mutex);
          queue.Queue(Report(0, next++));
        }
        queue.Deliver(0, deliver);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> states = heard.States();
  ASSERT_EQ(states.size(), 2000u);
  for (size_t i = 0; i < states.size(); ++i) ASSERT_EQ(states[i], "0 " + std::to_string(i));
}

}  // namespace
