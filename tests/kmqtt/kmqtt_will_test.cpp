// The wills on the wire: "force_login" when a client that asked for it vanishes, and
// "reconnect_force_login" (retained) once the wrapper has reconnected after a broker restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "kmqtt_probe.h"
#include "mqtt_watch.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::MqttSeen;
using testsupport::MqttWatch;

const std::vector<std::string> kWillTopics = {"force_login", "reconnect_force_login"};

std::unique_ptr<ChildProcess> StartClient(int port, const std::string& id, int force_login) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      KMQTT_CLIENT_TOOL, "127.0.0.1:" + std::to_string(port), id, std::to_string(force_login)});
}

struct WillCase {
  int force_login;
  bool will;
};

TEST(KmqttWill, KilledClientLeavesForceLoginOnlyWhenAskedFor) {
  // A broker of its own: the will topic is shared, and clients of other tests vanish too.
  testsupport::PrivateTestbed bed;
  ASSERT_TRUE(bed.ok());
  const int port = bed.Port("KELO_MQTT_PORT");
  const WillCase cases[] = {{1, true}, {0, false}};
  for (const WillCase& c : cases) {
    MqttWatch watch(port, kWillTopics);
    ASSERT_TRUE(watch.ready());
    auto client = StartClient(port, "op-will-" + std::to_string(getpid()), c.force_login);
    ASSERT_GE(client->WaitForText("EVENT 1", 10s), 0) << c.force_login;
    ASSERT_GE(client->WaitForText("INIT 0", 10s), 0);
    client->KillAndWait(SIGKILL);
    MqttSeen seen;
    if (c.will) {
      ASSERT_TRUE(watch.WaitFor("force_login", 10s, &seen));
      EXPECT_TRUE(seen.retained);  // retained = the force-login value
      EXPECT_EQ(seen.payload, "");
    } else {
      EXPECT_FALSE(watch.WaitFor("force_login", 1500ms));
    }
    EXPECT_FALSE(watch.WaitFor("reconnect_force_login", 200ms));
  }
}

TEST(KmqttWill, ReconnectionAfterBrokerRestartCarriesTheSecondWill) {
  testsupport::PrivateTestbed bed;
  ASSERT_TRUE(bed.ok());
  const int port = bed.Port("KELO_MQTT_PORT");
  auto client = StartClient(port, "op-rewill-" + std::to_string(getpid()), 1);
  struct DumpOnFailure {
    ChildProcess* c;
    ~DumpOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& line : c->Lines()) std::printf("client: %s\n", line.c_str());
    }
  } dump{client.get()};
  // The first subscription's event may be printed after the result of the initialisation.
  ASSERT_GE(client->WaitForText("INIT 0", 10s), 0);
  ASSERT_GE(client->WaitForText("EVENT 1", 10s), 0);
  std::size_t before = client->Lines().size();

  ASSERT_EQ(bed.Command("restart mosquitto --down-ms 1500"), 0);
  int lost = client->WaitForText("EVENT 0", 10s, before);
  ASSERT_GE(lost, 0);
  MqttWatch watch(port, kWillTopics);
  ASSERT_TRUE(watch.ready());
  ASSERT_GE(client->WaitForText("EVENT 1", 30s, static_cast<std::size_t>(lost) + 1), 0);

  // The wrapper's own reconnection lines, as the trace filter shows library lines.
  EXPECT_GE(client->WaitForText("LOG 2 KMQTT: mqtt:Auto Reconnect reconnectNow 0 failtime ", 1s, before), 0);
  EXPECT_GE(client->WaitForText("LOG 2 KMQTT: mqtt:reconnect with new will message reconnect_force_login", 1s,
                                before),
            0);
  EXPECT_GE(client->WaitForText("LOG 2 KMQTT: mqtt:Automatically attempting to reconnect", 1s, before), 0);
  EXPECT_GE(client->WaitForText("LOG 0 KMQTT: reconnect success, automatic reconnect", 1s, before), 0);

  client->KillAndWait(SIGKILL);
  MqttSeen seen;
  ASSERT_TRUE(watch.WaitFor("reconnect_force_login", 10s, &seen));
  EXPECT_TRUE(seen.retained);
  EXPECT_FALSE(watch.WaitFor("force_login", 500ms));
}

TEST(KmqttWill, LossIsReportedSendsAreRefusedAndTheOwnTopicComesBack) {
  testsupport::PrivateTestbed bed;
  ASSERT_TRUE(bed.ok());
  const int port = bed.Port("KELO_MQTT_PORT");
  KmqttProbe probe;
  const std::string self = "op-loss-" + std::to_string(getpid());
  const std::string server = "127.0.0.1:" + std::to_string(port);
  const char* servers[] = {server.c_str()};
  ASSERT_EQ(KMQTT_initClient(self.c_str(), servers, 1, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(probe.WaitForEvents(1, 5s));

  ASSERT_EQ(bed.Command("stop mosquitto"), 0);
  ASSERT_TRUE(probe.WaitForEvents(2, 10s));
  EXPECT_EQ(probe.Events()[1], KMQTT_EVENT_CONNECTION_LOST);
  probe.ClearLines();
  EXPECT_EQ(KMQTT_sendMessage("x", 1, "gw", self.c_str(), kMqttPeerMessage), -1);
  EXPECT_TRUE(probe.HasSdkLine(KmqttSdkLine("connection lost or unsubscribed")));

  ASSERT_EQ(bed.Command("start mosquitto"), 0);
  ASSERT_TRUE(probe.WaitForEvents(3, 30s));
  EXPECT_EQ(probe.Events()[2], KMQTT_EVENT_SUBSCRIBED);
  // Subscribed again: an envelope on the own topic arrives.
  ASSERT_TRUE(testsupport::MqttPublishRaw(
      port, "kelo/" + self, "{\"target\":\"" + self + "\",\"source\":\"server\",\"type\":2,\"msg\":\"\"}"));
  ASSERT_TRUE(probe.WaitForMessages(1, 5s));
  EXPECT_EQ(probe.Messages()[0].type, kMqttRegistrationReply);
}

}  // namespace
