// Withdrawing the log callback while other threads log: once KELO_registerLogCallback returns, the
// earlier callback is neither running on another thread nor called again, so the application may
// free what its user data points to. A callback that registers again from inside itself does not
// wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/sdk_logger.h"
#include "kelo_remote.h"

namespace {

// The application's user data: marked closed once its callback is withdrawn, the moment before it
// would be freed. A call that sees it closed, on entry or after its work, is a call on freed data.
struct Sink {
  std::atomic<bool> closed{false};
  std::atomic<int> calls{0};
  static std::atomic<int> callsOnClosed;
  static void OnLine(void* user, const char*, int) {
    auto* self = static_cast<Sink*>(user);
    if (self->closed.load()) ++callsOnClosed;
    ++self->calls;
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the application's own work
    if (self->closed.load()) ++callsOnClosed;
  }
};
std::atomic<int> Sink::callsOnClosed{0};

TEST(LogCallbackWithdraw, NoCallRunsOnTheEarlierUserDataAfterTheRegistrationReturns) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop.load()) KELO_LOG(kLogWarning, "a line from another thread");
    });
  }
  int served = 0;
  for (int round = 0; round < 200; ++round) {
    auto sink = std::make_unique<Sink>();
    KELO_registerLogCallback(sink.get(), &Sink::OnLine);
    while (sink->calls.load() == 0) std::this_thread::yield();
    KELO_registerLogCallback(nullptr, nullptr);
    sink->closed = true;
    served += sink->calls.load() > 0;
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(served, 200);
  EXPECT_EQ(Sink::callsOnClosed.load(), 0);
}

// A callback that withdraws itself from inside a call returns at once; the withdrawal's own line
// still goes to it (the registration's line goes to the callback registered before).
struct SelfWithdrawing {
  std::atomic<int> calls{0};
  static void OnLine(void* user, const char*, int) {
    auto* self = static_cast<SelfWithdrawing*>(user);
    if (++self->calls == 1) KELO_registerLogCallback(nullptr, nullptr);
  }
};

TEST(LogCallbackWithdraw, ACallbackMayWithdrawItselfFromInsideACall) {
  SelfWithdrawing sink;
  KELO_registerLogCallback(&sink, &SelfWithdrawing::OnLine);
  std::thread other([] { KELO_LOG(kLogWarning, "from another thread"); });
  other.join();
  KELO_LOG(kLogWarning, "after the withdrawal");
  EXPECT_EQ(sink.calls.load(), 2);
  EXPECT_FALSE(SdkLogger::Instance().Active());
}

}  // namespace
