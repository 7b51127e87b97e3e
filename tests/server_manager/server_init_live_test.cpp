// Server-mode initialisation through KELO_initJson against the broker, the service simulator and
// the room server: "ready" and the start events, the RTC host text turned into the scheduling
// address of the first join (plain HTTP for an IPv4 host, HTTPS verified for a named one), the
// adapters' events reaching the service as they were built, and a gateway's session id.
#include <algorithm>
#include <cstdlib>

#include "registered_init.h"
#include "common/sha256.h"
#include "server_live.h"

namespace serverlive {
namespace {

using namespace std::chrono_literals;

constexpr int kBadConfig = static_cast<int>(0xfefffffd);

// Every event of the batches this device sent so far, in order.
std::vector<json> SentEvents(const std::vector<testsupport::SimRecord>& batches) {
  std::vector<json> events;
  for (const auto& r : batches) {
    const json report = json::parse(r.msg, nullptr, false);
    if (!report.is_object() || !report.contains("EventInfo")) continue;
    for (const auto& e : report["EventInfo"]["Events"]) events.push_back(e);
  }
  return events;
}

TEST_F(ServerLive, BothModesReportReadyAndTheFirstJoinAsksTheIpv4HostOverHttp) {
  struct Case {
    const char* mode;
    int32_t adapter;
    std::string room;  // the room the first engine joins
  } cases[] = {{"server", 0, gw_}, {"server2", 1, gw_ + "-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    device_ = Unique("op-srv");  // a device of its own: the service's records stay apart
    ASSERT_EQ(testsupport::InitRegistered(Config(c.mode, "127.0.0.1", room_port_)), 1);
    EXPECT_TRUE(WaitUntil([&] { return SawReady(); }, 5s)) << "no status \"ready\"";
    auto manager = Server();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->rtcGetServerUrl(), "http://127.0.0.1:" + std::to_string(room_port_));
    ASSERT_GE(manager->registry().SubscribeStream(gw_, {1, 2}, {0, 1}, false, 2, c.adapter), 0);
    EXPECT_EQ(manager->GetGatewayMode(gw_), c.mode);
    ASSERT_EQ(manager->registry().RtcStart(gw_, {1}), 0);
    const auto config = ConfigRequests(c.room);
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0]["server"], "plain");
    EXPECT_EQ(config[0]["method"], "POST");
    ASSERT_EQ(Events("join", device_, c.room).size(), 1u);

    // A failure report sends what is pending at once: the start events first, then the
    // adapters' own events as they built them (no name from the manager's table).
    // On purpose: the join's engine events reach the manager's queue, which nothing outside shows.
    std::this_thread::sleep_for(500ms);
    // An adapter's failure event: its code is in the manager's table under another name, and
    // it goes out as the adapter made it.
    EventInfo failure;
    failure.Id = 106102;
    failure.Code = -1;
    failure.EventLevel = 4;
    failure.EventName = "adapter_made_name";
    failure.Gwid = gw_;
    manager->rtcOnEvent(failure);
    // What was pending may go out in more than one report: wait for the one with the failure.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<json> sent = SentEvents(FromDevice(9));
          return std::any_of(sent.begin(), sent.end(), [](const json& e) { return e["Id"] == 106102; });
        },
        10s));
    const std::vector<json> events = SentEvents(FromDevice(9));
    EXPECT_EQ(events[0]["EventName"], "sdk_init");
    EXPECT_EQ(events[1]["EventName"], "config_report");
    size_t engine_events = 0;
    bool joined = false;
    for (const auto& e : events) {
      if (e["Id"].get<int>() >= 200001) {
        ++engine_events;
        const json attr = json::parse(e["Attr"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(attr.is_object()) << e.dump();
        EXPECT_EQ(e["EventName"], attr["desc"]) << e.dump();
      }
      if (e["Id"] == 16 && e["Msg"] == "bSuccess:1") {
        joined = true;
        EXPECT_EQ(e["EventName"], "") << "an adapter's event keeps its own (empty) name";
      }
      EXPECT_NE(e["EventName"], "name unknow") << e.dump();
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["Id"], 106102);
    EXPECT_EQ(events.back()["EventName"], "adapter_made_name");
    EXPECT_EQ(events.back()["EventLevel"], "Error");
    EXPECT_EQ(events.back()["Gwid"], gw_);
    EXPECT_GT(engine_events, 0u);
    EXPECT_TRUE(joined) << "the adapter's join event did not reach the service";
    manager.reset();
    KELO_destroy();
  }
}

TEST_F(ServerLive, NamedHostIsAskedOverHttpsAndItsCertificateIsVerified) {
  // Private mode hands the room connections the system's certificate store; this process's store
  // is the run's CA.
  const std::string ca = testsupport::TestbedValue("KELO_CA_FILE");
  ASSERT_FALSE(ca.empty());
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  struct Case {
    const char* name;
    const char* port_key;
    const char* server;  // the room server's port that must see the request; "" none
  } cases[] = {
      {"run's CA", "KELO_ROOM_TLS_PORT", "tls"},
      {"self-signed: refused before any request", "KELO_ROOM_SELF_SIGNED_PORT", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testsupport::TestbedPort(c.port_key);
    ASSERT_GT(port, 0);
    const std::string gw = Unique("gw-tls");
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "localhost", port)), 1);
    auto manager = Server();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->rtcGetServerUrl(), "https://localhost:" + std::to_string(port));
    ASSERT_EQ(manager->registry().SubscribeStream(gw, {0}, {0}, false, 2, 0), 0);
    ASSERT_EQ(manager->registry().RtcStart(gw, {0}), 0);
    if (*c.server) {
      const auto config = ConfigRequests(gw);
      ASSERT_EQ(config.size(), 1u);
      EXPECT_EQ(config[0]["server"], c.server);
      // The answer names the TLS room address, which the engine joins, verified the same way.
      const auto joins = Events("join", device_, gw);
      ASSERT_EQ(joins.size(), 1u);
      EXPECT_EQ(joins[0]["server"], "tls");
    } else {
      EXPECT_TRUE(ConfigRequests(gw, 3000).empty());
      EXPECT_TRUE(Events("join", device_, gw, 1, 500).empty());
    }
    manager.reset();
    KELO_destroy();
  }
  unsetenv("SSL_CERT_FILE");
}

// Verification turned off before the initialisation is turned on again by it, with a line that
// says so: the self-signed room server is refused.
TEST_F(ServerLive, VerificationTurnedOffBeforeInitIsTurnedOnAgainWithALine) {
  const int port = testsupport::TestbedPort("KELO_ROOM_SELF_SIGNED_PORT");
  ASSERT_GT(port, 0);
  apitest::LogRecorder log;
  RtcSetSignalTlsVerify(false, nullptr);
  ASSERT_EQ(testsupport::InitRegistered(Config("server", "localhost", port)), 1);
  EXPECT_TRUE(log.Has(
      "1 Module[Init] : KeloManagerServer::InitJson signalling TLS verification on, ca file:(system); "
      "it replaces an earlier RtcSetSignalTlsVerify, call that after KELO_initJson to change it"));
  auto manager = Server();
  ASSERT_TRUE(manager);
  const std::string gw = Unique("gw-tls-off");
  ASSERT_EQ(manager->registry().SubscribeStream(gw, {0}, {0}, false, 2, 0), 0);
  ASSERT_EQ(manager->registry().RtcStart(gw, {0}), 0);
  EXPECT_TRUE(ConfigRequests(gw, 3000).empty());
  manager.reset();
  KELO_destroy();
}

// Verification left on before the initialisation (the default, or an earlier call with true) is
// not said to be replaced.
TEST_F(ServerLive, VerificationLeftOnBeforeInitIsNotSaidToBeReplaced) {
  apitest::LogRecorder log;
  RtcSetSignalTlsVerify(true, nullptr);
  ASSERT_EQ(KELO_initJson(Config("server", "127.0.0.1", room_port_).c_str()), 1);
  EXPECT_TRUE(log.Has(
      "1 Module[Init] : KeloManagerServer::InitJson signalling TLS verification on, ca file:(system)"));
  EXPECT_FALSE(log.Has("replaces an earlier RtcSetSignalTlsVerify"));
  KELO_destroy();
}

// A CA file the application set itself before the initialisation stays in force: the room server
// its CA signed is reached though no system store holds that CA. Given back, the system's store
// refuses the same server.
TEST_F(ServerLive, ApplicationsCaFileSetBeforeInitVerifiesTheRoomServer) {
  unsetenv("SSL_CERT_FILE");
  const std::string ca = testsupport::TestbedValue("KELO_CA_FILE");
  ASSERT_FALSE(ca.empty());
  const int port = testsupport::TestbedPort("KELO_ROOM_TLS_PORT");
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    const char* ca_file;  // the application's call before the initialisation; null gives it back
    bool reached;
  } cases[] = {{"the application's CA", ca.c_str(), true},
               {"given back: the system's store", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcSetSignalTlsVerify(true, c.ca_file);
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "localhost", port)), 1);
    auto manager = Server();
    ASSERT_TRUE(manager);
    const std::string gw = Unique("gw-app-ca");
    ASSERT_EQ(manager->registry().SubscribeStream(gw, {0}, {0}, false, 2, 0), 0);
    ASSERT_EQ(manager->registry().RtcStart(gw, {0}), 0);
    if (c.reached) {
      const auto config = ConfigRequests(gw);
      ASSERT_EQ(config.size(), 1u);
      EXPECT_EQ(config[0]["server"], "tls");
    } else {
      EXPECT_TRUE(ConfigRequests(gw, 3000).empty());
    }
    manager.reset();
    KELO_destroy();
  }
  RtcSetSignalTlsVerify(true, nullptr);
}

TEST_F(ServerLive, PublicModeJoinsTheTlsRoomServerWithTheConfiguredCa) {
  // No system store holds the run's CA: only the configured certificate lets the join through.
  unsetenv("SSL_CERT_FILE");
  const std::string password = "op-pass-" + device_;
  const std::string client_id = "proj1/" + device_;
  ASSERT_EQ(testsupport::TestbedCommand("mqtt-user " + device_ + " " + Sha256Base64(password.c_str())), 0);
  const int tls_port = testsupport::TestbedPort("KELO_ROOM_TLS_PORT");
  const std::string room_url = "https://localhost:" + std::to_string(tls_port);
  ASSERT_TRUE(sim_.ScriptFor(client_id, "{\"rtc\":{\"code\":0,\"signalings\":[\"" + room_url + "\"]}}"));
  const std::string config =
      "{\"device_id\":\"" + device_ + "\",\"device_name\":\"test console\",\"cloud_mode\":\"public\"," +
      "\"sdk_mode\":\"server\",\"projectid\":\"proj1\",\"password\":\"" + password + "\",\"certificate\":\"" +
      testsupport::TestbedValue("KELO_CA_FILE") + "\",\"server_ip\":\"127.0.0.1\",\"server_port\":" +
      std::to_string(testsupport::TestbedPort("KELO_MQTT_TLS_PORT")) + ",\"rtc_server_ip\":\"localhost\"," +
      "\"rtc_server_port\":" + std::to_string(tls_port) + ",\"max_streams\":2,\"mqtt_timeout\":3000}";
  ASSERT_EQ(testsupport::InitRegistered(config), 1);
  EXPECT_TRUE(WaitUntil([&] { return SawReady(client_id); }, 5s));
  auto manager = Server();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->rtcGetServerUrl(), room_url);
  ASSERT_EQ(manager->registry().SubscribeStream(gw_, {0}, {0}, false, 2, 0), 0);
  ASSERT_EQ(manager->registry().RtcStart(gw_, {0}), 0);
  // In public mode the engine joins under the project's name for the device.
  const auto joins = Events("join", client_id, gw_);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["server"], "tls");
  manager.reset();
  sim_.ResetFor(client_id);
}

TEST_F(ServerLive, WithoutAnRtcHostNothingIsReady) {
  // (Public mode always has a host: the default scheduling server stands in for a missing one.)
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"absent", Config("server", "", 0)},
      {"empty text",
       Config("server2", "", 0, "\"rtc_server_ip\":\"\",\"rtc_server_port\":" + std::to_string(room_port_))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KELO_initJson(c.json.c_str()), kBadConfig);
    EXPECT_FALSE(Server());
  }
  std::this_thread::sleep_for(500ms);  // on purpose: time for a report that must not come
  EXPECT_FALSE(SawReady());
  EXPECT_TRUE(FromDevice(-1).empty()) << "the device reached the service";
}

TEST_F(ServerLive, GatewaySessionMessageSetsTheMappedWindowsSession) {
  ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_)), 1);
  auto manager = Server();
  ASSERT_TRUE(manager);
  manager->registry().SubscribeStream(gw_, {1, 2}, {3, 1}, false, 2, 0);
  // Messages reach the manager only from gateways it has spoken to.
  ASSERT_EQ(KELO_requestPermission(gw_.c_str(), 1), 1);
  struct Step {
    const char* session;
    int stream;
  } steps[] = {{"s-early", 2}, {"s-later", 2}, {"s-none", 7}, {"s-one", 1}};
  for (const auto& s : steps) {
    ASSERT_TRUE(sim_.SendEnvelope(device_, 6,
                                  "{\"type\":2,\"sessionId\":\"" + std::string(s.session) +
                                      "\",\"streamId\":" + std::to_string(s.stream) + "}",
                                  gw_));
  }
  EXPECT_TRUE(WaitUntil([&] { return manager->SessionId(3) == "s-one"; }, 5s));
  EXPECT_EQ(manager->SessionId(1), "s-later");
  for (int32_t w : {0, 2}) EXPECT_EQ(manager->SessionId(w), "") << w;
}

}  // namespace
}  // namespace serverlive
