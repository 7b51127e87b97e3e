// The manager's periodic event flush: every 60000 ms the pending batch goes to the service, also
// when it is empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <string>

#include "registered_init.h"
#include "api/process_state.h"
#include "api_test_support.h"
#include "manager/core/kelo_manager_interface.h"
#include "sim_control.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;

int EventCount(const std::string& msg) {
  cJSON* root = cJSON_Parse(msg.c_str());
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "EventInfo");
  const int count = info ? cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(info, "Events")) : -1;
  cJSON_Delete(root);
  return count;
}

TEST(EventFlush, EmptyBatchIsReportedEverySixtySeconds) {
  testsupport::SimControl sim;
  const std::string device = "op-flush-" + std::to_string(getpid());
  ASSERT_TRUE(sim.ResetFor(device));
  const int port = testsupport::TestbedPort("KELO_MQTT_PORT");
  ASSERT_EQ(testsupport::InitRegistered(apitest::PrivateConfig(device, port, "\"log_update\":1")), 1);
  const auto started = std::chrono::steady_clock::now();
  // A failure sends the two start records at once, so the batch is empty until the flush.
  {
    auto manager = CurrentManager();
    ASSERT_TRUE(manager);
    EventInfo failure;
    failure.Id = 104002;
    failure.Code = 1;
    manager->UpdateEventInfo(failure);
  }
  testsupport::SimRecord first;
  ASSERT_TRUE(sim.WaitForRecord(
      [&](const testsupport::SimRecord& r) { return r.source == device && r.type == 9; }, 5000ms, &first));
  EXPECT_EQ(EventCount(first.msg), 3);
  testsupport::SimRecord flush;
  ASSERT_TRUE(
      sim.WaitForRecord([&](const testsupport::SimRecord& r) { return r.source == device && r.type == 9; },
                        75000ms, &flush, first.seq));
  EXPECT_EQ(EventCount(flush.msg), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 59s);
  KELO_destroy();
  sim.ResetFor(device);
}

}  // namespace
