// The library's reaction to the MQTT link: the application's signal-state callback runs on
// "kelo_globle" for the registration, a lost and a restored broker, and the manager follows the
// link state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "registered_init.h"
#include "api/process_state.h"
#include "api_test_support.h"
#include "common/kelo_thread.h"
#include "manager/core/kelo_manager_interface.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;

struct StateOnThread {
  int state;
  bool on_globle;
};

std::mutex g_mutex;
std::vector<StateOnThread> g_states;

void OnState(void*, int state) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_states.push_back({state, g_globle_thread->IsWorkerThread()});
}

bool Saw(int state) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const StateOnThread& s : g_states)
    if (s.state == state) return true;
  return false;
}

TEST(SignalState, LostAndRestoredBrokerReachTheApplicationOnTheProcessThread) {
  testsupport::PrivateTestbed testbed("mosquitto,sim");
  ASSERT_TRUE(testbed.ok());
  KELO_registerSignalStateCallback(nullptr, &OnState);
  const std::string device = "op-link-" + std::to_string(getpid());
  ASSERT_EQ(testsupport::InitRegistered(apitest::PrivateConfig(device, testbed.Port("KELO_MQTT_PORT"))), 1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Saw(2); }, 5000ms));
  // The client's "registered" report reaches the application too.
  ASSERT_TRUE(testsupport::WaitUntil([] { return Saw(0); }, 5000ms));

  ASSERT_EQ(testbed.Command("stop mosquitto"), 0);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Saw(1); }, 15000ms));
  {
    auto manager = CurrentManager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return manager->signal_flag() == 0; }, 2000ms));
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_states.clear();
  }
  ASSERT_EQ(testbed.Command("start mosquitto"), 0);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Saw(2); }, 30000ms));
  {
    auto manager = CurrentManager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return manager->signal_flag() == 1; }, 2000ms));
  }
  KELO_destroy();
  KELO_registerSignalStateCallback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const StateOnThread& s : g_states) EXPECT_TRUE(s.on_globle) << "state " << s.state;
}

}  // namespace
