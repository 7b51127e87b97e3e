// The process-wide GStreamer start: callers that come at once share one GLib thread and context.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"
#include "webrtc/gst_runtime.h"

namespace {

// Runs in a process of its own (the first start happens once per process). GLib's criticals end
// the process, so a second thread that finds the context taken fails the test.
[[noreturn]] void StartFromManyThreadsAndExit() {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
  constexpr int kCallers = 8;
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<GMainContext*> seen(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      std::string error;
      if (nodrix::gst::Ensure(&error)) ok++;
      seen[i] = nodrix::gst::Context();
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  int code = ok.load() == kCallers ? 0 : 2;
  for (GMainContext* c : seen) {
    if (c != nodrix::gst::Context()) code = 3;  // a caller got a context that was replaced
  }
  // What is handed to the GLib thread runs there.
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) nodrix::gst::Invoke([&] { ran++; });
  testsupport::WaitUntil([&] { return ran.load() >= 50; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(5));
  if (ran.load() != 50) code = 4;
  std::_Exit(code);
}

}  // namespace

TEST(GstRuntimeDeathTest, CallersAtOnceShareOneStartedThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(StartFromManyThreadsAndExit(), ::testing::ExitedWithCode(0), "") << "round " << round;
  }
}
