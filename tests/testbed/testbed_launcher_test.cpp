// The launcher's promises that other tests rely on: variables exported, broker restartable on its ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "room_control.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(TestbedLauncher, ExportsBrokerPortsAndCertificates) {
  for (const char* key : {"KELO_MQTT_PORT", "KELO_MQTT_AUTH_PORT", "KELO_MQTT_TLS_PORT"}) {
    int port = testsupport::TestbedPort(key);
    ASSERT_GT(port, 0) << key;
    EXPECT_TRUE(PortAccepts(port)) << key;
  }
  std::string ca = testsupport::ReadWholeFile(testsupport::TestbedValue("KELO_CA_FILE"));
  EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(testsupport::TestbedValue("KELO_MQTT_USER").empty());
}

TEST(TestbedLauncher, StopAndStartBrokerKeepsPorts) {
  testsupport::PrivateTestbed bed;
  ASSERT_TRUE(bed.ok());
  int port = bed.Port("KELO_MQTT_PORT");
  ASSERT_GT(port, 0);
  ASSERT_EQ(bed.Command("stop mosquitto"), 0);
  // Probed once, with no polling: the stop command must return only after the port has closed, and
  // the start below only after it is open again.
  EXPECT_FALSE(PortAccepts(port));
  ASSERT_EQ(bed.Command("start mosquitto"), 0);
  EXPECT_TRUE(PortAccepts(port));
  ASSERT_EQ(bed.Command("restart mosquitto --down-ms 100"), 0);
  EXPECT_TRUE(PortAccepts(port));
}

// A crash: the peer is killed outright, and started again at once on its ports.
TEST(TestbedLauncher, KilledPeerStartsAgainAtOnce) {
  testsupport::PrivateTestbed bed;
  ASSERT_TRUE(bed.ok());
  const int port = bed.Port("KELO_MQTT_PORT");
  ASSERT_EQ(bed.Command("signal mosquitto KILL"), 0);
  // Start follows the kill without a wait, so it has to work even when the old process has only
  // just died.
  ASSERT_EQ(bed.Command("start mosquitto"), 0);
  EXPECT_TRUE(PortAccepts(port));
  ASSERT_EQ(bed.Command("signal mosquitto KILL"), 0);
  // This round first waits until the port refuses connections, so the start below begins from a
  // peer seen to be gone. Polling is needed because the signal command may return before the
  // socket has closed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !PortAccepts(port); }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(20)));
  ASSERT_EQ(bed.Command("start mosquitto"), 0);
  EXPECT_TRUE(PortAccepts(port));
}

// The gateway simulator's settings come from the launcher's environment when the testbed goes up;
// a gateway started again later (after a kill, or by restart) runs with the same ones, whatever the
// environment of that later call.
TEST(TestbedLauncher, GatewayStartedAgainKeepsItsSettings) {
  // These must be set before the testbed is constructed, which is when they are read.
  setenv("KELO_GATEWAY_OFFSET_PERIOD_MS", "250", 1);
  setenv("KELO_GATEWAY_CLOCK_SKEW_MS", "1234", 1);
  setenv("KELO_GATEWAY_CHANNELS", "track_video0,track_video5", 1);
  testsupport::PrivateTestbed bed("mosquitto,room,gateway");
  // Removed before the first assertion, so a testbed that fails to come up leaves nothing behind
  // for later tests. With them gone, the later start and restart commands cannot take the values
  // from this environment.
  unsetenv("KELO_GATEWAY_OFFSET_PERIOD_MS");
  unsetenv("KELO_GATEWAY_CLOCK_SKEW_MS");
  unsetenv("KELO_GATEWAY_CHANNELS");
  ASSERT_TRUE(bed.ok());
  const siotest::RoomControl gateway(bed.Port("KELO_GATEWAY_CONTROL_PORT"));
  // Asks the gateway anew on each call, so every comparison reflects the process running at that
  // moment. A missing number shows as -1 and missing channels as [], which makes a failed
  // comparison readable.
  auto settings = [&] {
    const auto messages = gateway.Get("/messages");
    const auto s =
        messages.is_object() ? messages.value("settings", siotest::json::object()) : siotest::json();
    const auto records = gateway.Records();
    const auto state =
        records.is_object() ? records.value("state", siotest::json::object()) : siotest::json();
    return std::to_string(s.value("offset_period_ms", -1)) + " " + std::to_string(s.value("skew_ms", -1)) +
           " " + state.value("announced", siotest::json::array()).dump();
  };
  // Compared as text: period, skew, then the array as dump() writes it, without spaces. The
  // channels must therefore come back in the order they were given.
  const std::string expected = "250 1234 [\"track_video0\",\"track_video5\"]";
  EXPECT_EQ(settings(), expected) << "as started";
  ASSERT_EQ(bed.Command("signal gateway KILL"), 0);
  ASSERT_EQ(bed.Command("start gateway"), 0);
  EXPECT_EQ(settings(), expected) << "started again after a kill";
  ASSERT_EQ(bed.Command("restart gateway"), 0);
  EXPECT_EQ(settings(), expected) << "restarted";
}

TEST(TestbedLauncher, DownStopsEveryPeer) {
  // Declared outside the block so that the port can still be probed after bed's destructor has
  // run. The probe inside the block proves the port was open, which gives the refusal afterwards
  // its meaning.
  int port = 0;
  {
    testsupport::PrivateTestbed bed;
    ASSERT_TRUE(bed.ok());
    port = bed.Port("KELO_MQTT_AUTH_PORT");
    EXPECT_TRUE(PortAccepts(port));
  }
  EXPECT_FALSE(PortAccepts(port));
}

}  // namespace
