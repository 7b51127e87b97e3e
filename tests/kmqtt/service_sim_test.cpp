// The service simulator as the signal client will meet it, driven through the MQTT wrapper:
// scripted answers, silence and delays, sends of its own, records, and the refusing broker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "kmqtt_probe.h"
#include "sim_control.h"
#include "signal/kmqtt_wrapper.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimControl;
using testsupport::SimRecord;

class ServiceSim : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = "op-sim-" + std::to_string(getpid());
    server_ = "127.0.0.1:" + std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT"));
    const char* servers[] = {server_.c_str()};
    ASSERT_GT(sim_.port(), 0);
    ASSERT_TRUE(sim_.ResetFor(self_));
    ASSERT_EQ(KMQTT_initClient(self_.c_str(), servers, 1, nullptr, nullptr, nullptr, 0), 0);
  }
  void TearDown() override { sim_.ResetFor(self_); }

  // The next message the wrapper delivers after `count` earlier ones.
  KmqttReceived Next(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    if (!probe_.WaitForMessages(count + 1, timeout)) return KmqttReceived{"", "", -1};
    return probe_.Messages()[count];
  }

  KmqttProbe probe_;
  SimControl sim_;
  std::string self_;
  std::string server_;
};

TEST_F(ServiceSim, AnswersRegistrationWithScriptedIntervalsAndRecordsIt) {
  ASSERT_TRUE(sim_.ScriptFor(self_, R"({"registration":{"report_interval":30,"monitor_interval":5}})"));
  RegistrationItem item{self_.c_str(), "console", "controller", "ready", 2, "g1.0.3_sp"};
  int64_t before_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
  ASSERT_EQ(KMQTT_sendRegistration(self_.c_str(), &item), 0);
  KmqttReceived reply = Next(0);
  EXPECT_EQ(reply.type, kMqttRegistrationReply);
  EXPECT_EQ(reply.source, "server");
  EXPECT_NE(reply.msg.find("\"report_interval\":30,\"monitor_interval\":5,\"timestamp\":"), std::string::npos)
      << reply.msg;

  SimRecord rec;
  ASSERT_TRUE(
      sim_.WaitForRecord([&](const SimRecord& r) { return r.source == self_ && r.type == 1; }, 5s, &rec));
  EXPECT_EQ(rec.topic, "kelo/server");
  EXPECT_EQ(rec.target, "server");
  EXPECT_NE(rec.msg.find("\"deviceID\":\"" + self_ + "\""), std::string::npos);
  EXPECT_GE(rec.at_ms, before_ms - 1000);
  EXPECT_LE(rec.at_ms, before_ms + 10000);
}

TEST_F(ServiceSim, SilenceDelayAndCodesAreScriptedPerDevice) {
  ASSERT_TRUE(sim_.ScriptFor(self_,
                             R"({"registration":{"mode":"silent"},"gwlist":{"delay_ms":700},)"
                             R"("gwinfo":{"code":3,"message":"busy"},"rtc":{"code":1,"signalings":[]}})"));
  RegistrationItem item{self_.c_str(), "console", "controller", "ready", 2, "g1.0.3_sp"};
  ASSERT_EQ(KMQTT_sendRegistration(self_.c_str(), &item), 0);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(KMQTT_requestGwList(self_.c_str()), 0);
  KmqttReceived list = Next(0);  // the silent registration left nothing before the list
  EXPECT_EQ(list.type, kMqttGatewayList);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 600ms);
  EXPECT_NE(list.msg.find("\"deviceID\":\"gw_sim_1\""), std::string::npos) << list.msg;

  ASSERT_EQ(KMQTT_sendMessage(R"({"DeviceID":"gw_sim_1","DeviceType":"gateway"})", 0, "server", self_.c_str(),
                              kMqttGatewayInfoRequest),
            0);
  KmqttReceived info = Next(1);
  EXPECT_EQ(info.type, kMqttGatewayInfoReply);
  EXPECT_NE(info.msg.find("\"Code\":3,\"Message\":\"busy\""), std::string::npos) << info.msg;

  ASSERT_EQ(KMQTT_sendMessage(R"({"roomID":"room-9"})", 0, "server", self_.c_str(), kMqttRtcConfigRequest),
            0);
  KmqttReceived rtc = Next(2);
  EXPECT_EQ(rtc.type, kMqttRtcConfigReply);
  EXPECT_EQ(rtc.msg, R"({"roomId":"room-9","code":1,"signalings":[],"lumoData":""})");
  std::this_thread::sleep_for(300ms);  // on purpose: time for replies that must not come
  EXPECT_EQ(probe_.Messages().size(), 3u);
}

TEST_F(ServiceSim, DefaultGatewayInformationAndRtcConfiguration) {
  ASSERT_EQ(KMQTT_sendMessage(R"({"DeviceID":"gw_sim_2","DeviceType":"gateway"})", 0, "server", self_.c_str(),
                              kMqttGatewayInfoRequest),
            0);
  KmqttReceived info = Next(0);
  EXPECT_NE(info.msg.find("\"Code\":0"), std::string::npos);
  EXPECT_NE(info.msg.find("\"Ver\":\"v2.4.0_r1p\""), std::string::npos) << info.msg;
  ASSERT_EQ(KMQTT_sendMessage(R"({"roomID":"r1"})", 0, "server", self_.c_str(), kMqttRtcConfigRequest), 0);
  KmqttReceived rtc = Next(1);
  EXPECT_EQ(rtc.msg, R"({"roomId":"r1","code":0,"signalings":["ws://127.0.0.1:9/"],"lumoData":""})");
}

TEST_F(ServiceSim, SendsKickOutAndGatewayMessages) {
  ASSERT_TRUE(sim_.SendEnvelope(self_, kMqttKickOut, "another device logged in"));
  ASSERT_TRUE(sim_.SendEnvelope(self_, kMqttPeerMessage, R"({"type":9,"version":"v2.4.1_r2s"})", "gw_sim_1"));
  ASSERT_TRUE(sim_.SendEnvelope(self_, kMqttGatewayData, R"({"type":91,"body":"aGVsbG8="})", "gw_sim_1"));
  ASSERT_TRUE(probe_.WaitForMessages(3, 5s));
  auto got = probe_.Messages();
  EXPECT_EQ(got[0].type, kMqttKickOut);
  EXPECT_EQ(got[0].source, "server");
  EXPECT_EQ(got[1].type, kMqttPeerMessage);
  EXPECT_EQ(got[1].source, "gw_sim_1");
  EXPECT_EQ(got[1].msg, R"({"type":9,"version":"v2.4.1_r2s"})");
  EXPECT_EQ(got[2].type, kMqttGatewayData);
  EXPECT_FALSE(sim_.Send(R"({"type":6})"));  // no target: refused by the control endpoint
}

TEST_F(ServiceSim, RecordsWhatReachesSimulatedGateways) {
  ASSERT_EQ(KMQTT_sendMessage(R"({"type":90,"body":"eA=="})", 0, "gw_sim_1", self_.c_str(), kMqttGatewayData),
            0);
  ASSERT_EQ(KMQTT_sendMessage(R"({"sessionId":"s"})", 0, "gw_sim_1_3", self_.c_str(), kMqttStreamMessage), 0);
  ASSERT_EQ(KMQTT_sendMessage("x", 0, "not_a_sim_gateway", self_.c_str(), kMqttPeerMessage), 0);
  SimRecord a, b;
  ASSERT_TRUE(
      sim_.WaitForRecord([&](const SimRecord& r) { return r.source == self_ && r.type == 10; }, 5s, &a));
  ASSERT_TRUE(
      sim_.WaitForRecord([&](const SimRecord& r) { return r.source == self_ && r.type == 14; }, 5s, &b));
  EXPECT_EQ(a.topic, "kelo/gw_sim_1");
  EXPECT_EQ(b.topic, "kelo/gw_sim_1_3");
  EXPECT_FALSE(
      sim_.WaitForRecord([&](const SimRecord& r) { return r.topic == "kelo/not_a_sim_gateway"; }, 300ms));
}

TEST(ServiceSimBroker, RefusingBrokerGivesReturnCodeFour) {
  SimControl sim;
  KmqttProbe probe;
  const std::string self = "op-refused-" + std::to_string(getpid());
  const std::string server = "127.0.0.1:" + std::to_string(testsupport::TestbedPort("KELO_SIM_REFUSE_PORT"));
  const char* servers[] = {server.c_str()};
  EXPECT_EQ(KMQTT_initClient(self.c_str(), servers, 1, nullptr, "user", "secret", 0), 4);
  bool seen = false;
  for (const auto& id : sim.Refusals()) seen = seen || id == self;
  EXPECT_TRUE(seen);
}

}  // namespace
