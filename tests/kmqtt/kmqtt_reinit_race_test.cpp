// Sends from other threads while the client is replaced and released must never reach a
// released client (run under ThreadSanitizer too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kmqtt_probe.h"
#include "testbed_env.h"

namespace {

TEST(KmqttReinit, SendsDuringReinitialisationAndRelease) {
  const std::string server = "127.0.0.1:" + std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT"));
  const std::string self = "op-race-" + std::to_string(getpid());
  const char* servers[] = {server.c_str()};
  KmqttProbe probe;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      std::string target = self + "-peer" + std::to_string(t);
      while (!done.load()) {
        int rc = KMQTT_sendMessage("{\"n\":1}", 7, target.c_str(), self.c_str(), kMqttPeerMessage);
        (rc == 0 ? sent : refused).fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    EXPECT_EQ(KMQTT_initClient(self.c_str(), servers, 1, nullptr, nullptr, nullptr, round % 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // on purpose: the senders meet each state
    if (round % 3 == 2) {
      EXPECT_EQ(KMQTT_deInit(), 0);
    }
  }
  EXPECT_EQ(KMQTT_deInit(), 0);
  done = true;
  for (auto& s : senders) s.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(refused.load(), 0);
  if (HasFailure())
    for (auto& l : probe.SdkLines()) printf("%s\n", l.c_str());
}

}  // namespace
