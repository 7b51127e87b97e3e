// The connection and gateway-query exports on an initialised library whose manager is swapped for
// a recording test manager: the engine variant and version flag that KELO_connectField finds in
// the simulator's gateway list or version reply, the lock order with KELO_getGwList, and the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "api/process_state.h"
#include "api_test_support.h"
#include "kelo_remote.h"
#include "log_text.h"
#include "signal/kmqtt_wrapper.h"
#include "sim_control.h"
#include "test_manager.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string UniqueDevice() {
  static int n = 0;
  return "op-cx-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

class ConnectExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sim_.port(), 0);
    device_ = UniqueDevice();
    ASSERT_TRUE(sim_.ResetFor(device_));
    ASSERT_EQ(testsupport::InitRegistered(
                  apitest::PrivateConfig(device_, testsupport::TestbedPort("KELO_MQTT_PORT"))),
              1);
    manager_ = std::make_shared<testsupport::TestManager>();
    manager_->SizeWindows(4, device_);
    auto mode_manager = ExchangeManager(manager_);
    mode_manager->DisconnectPeer(nullptr, 0);
    mode_manager->Destroy();
  }
  void TearDown() override {
    KELO_destroy();
    sim_.ResetFor(device_);
  }
  // The gateway list the simulator answers this device with.
  void ScriptList(const std::string& gateways) {
    ASSERT_TRUE(sim_.ScriptFor(
        device_,
        "{\"gwlist\":{\"body\":" + testsupport::JsonQuote("{\"gateways\":" + gateways + "}") + "}}"));
  }
  void ScriptVersion(const std::string& gwid, const std::string& version, int delay_ms = 0) {
    const std::string info =
        "{\"Code\":0,\"Message\":\"success\",\"deviceID\":\"" + gwid + "\",\"Ver\":\"" + version + "\"}";
    ASSERT_TRUE(sim_.ScriptFor(device_, "{\"gwinfo\":{\"delay_ms\":" + std::to_string(delay_ms) +
                                            ",\"body\":" + testsupport::JsonQuote(info) + "}}"));
  }
  size_t Lines(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : log_.Lines())
      if (l == text) ++n;
    return n;
  }

  apitest::LogRecorder log_;
  testsupport::SimControl sim_;
  std::string device_;
  std::shared_ptr<testsupport::TestManager> manager_;
};

TEST_F(ConnectExports, EngineVariantAndVersionFlagFromTheServiceAnswers) {
  struct Case {
    std::string list;     // the gateway list answer ("" for an empty list)
    std::string version;  // the version reply ("" for none)
    int compatible;
    int32_t variant;
    bool flag;
    bool version_query;
  };
  const std::vector<Case> cases = {
      {R"([{"deviceID":"gw_x","version":"v2.4.0_r1s"}])", "", 1, 0, true, false},
      {R"([{"deviceID":"gw_x","version":"v2.3.0_r1p"}])", "", 1, 1, false, false},
      // The last matching element wins; one ending in another letter keeps the variant.
      {R"([{"deviceID":"gw_x","version":"v2.4.0_r1p"},{"deviceID":"other","version":"v2.4.0_r1s"},)"
       R"({"deviceID":"gw_x","version":"v2.3.0_r2x"}])",
       "", 1, 1, false, false},
      {R"([{"deviceID":"gw_x","version":"v2.2.0_r1s"},{"deviceID":"gw_x","version":"v2.4.0_r1p"}])", "", 1, 1,
       true, false},
      // No counting element (the id differs in case only): the version reply decides.
      {R"([{"deviceID":"GW_X","version":"v2.4.0_r1s"}])", "v2.4.2_r7p", 1, 1, true, true},
      {R"([{"deviceID":"gw_x","version":"v2.4.0_r1x"}])", "v2.3.2_r7s", 1, 0, false, true},
      {R"([])", "v2.4.2_r7q", 1, -1, true, true},
      // Other compatibility values make no query.
      {R"([{"deviceID":"gw_x","version":"v2.4.0_r1s"}])", "", 0, -1, false, false},
      {R"([{"deviceID":"gw_x","version":"v2.4.0_r1s"}])", "", 2, -1, false, false},
  };
  int streams[] = {0, 1};
  int windows[] = {2, 3};
  size_t expected_connects = 0;
  for (const Case& c : cases) {
    ScriptList(c.list);
    ScriptVersion("gw_x", c.version.empty() ? "" : c.version);
    const char* list = KELO_getGwList();  // the local list the connect reads
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), "{\"gateways\":" + c.list + "}");
    log_.Clear();
    EXPECT_EQ(KELO_connectField("gw_x", 2, streams, windows, c.compatible, nullptr), 1) << c.list;
    auto connects = manager_->Connects();
    ASSERT_EQ(connects.size(), ++expected_connects);
    EXPECT_EQ(connects.back().engine_variant, c.variant) << c.list << " / " << c.version;
    EXPECT_EQ(connects.back().version_flag, c.flag) << c.list << " / " << c.version;
    EXPECT_EQ(connects.back().streams, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(connects.back().windows, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(
        Lines("1 Module[Signal] : [CALL]KELO_connectPeer, GetLocalGwList res={\"gateways\":" + c.list + "}"),
        c.compatible == 1 ? 1u : 0u);
    EXPECT_EQ(Lines("1 Module[Signal] : [CALL]KELO_connectPeer, GetGwList res=" + c.version),
              c.version_query ? 1u : 0u)
        << c.list;
    EXPECT_EQ(Lines("1 Module[Connect] : [CALL]KELO_connect, gwid=gw_x, record_config=, streams=2, "
                    "stream_ids=[0,1], conn_fds=[2,3], compatible=" +
                    std::to_string(c.compatible) + ", ret=1"),
              1u);
  }
  // KELO_connect passes no variant and leaves the flag alone.
  manager_->SetGatewayVersionFlag(true);
  log_.Clear();
  EXPECT_EQ(KELO_connect("gw_y", "{\"file_names\":[]}", 2, streams, windows), 1);
  EXPECT_EQ(manager_->Connects().back().engine_variant, -1);
  EXPECT_TRUE(manager_->gateway_version_flag());
  EXPECT_EQ(
      Lines(
          "1 Module[Connect] : [CALL]KELO_connect, gwid=gw_y, record_config={\"file_names\":[]}, streams=2, "
          "stream_ids=[0,1], conn_fds=[2,3], ret=1"),
      1u);
}

// Gateway versions of a megabyte in the service's list or its version reply: no generation (the
// flag is cleared), the last letter still picks the variant, and the next connect reads its version.
TEST_F(ConnectExports, GatewayVersionsOfAMegabyteConnectWithoutAGeneration) {
  const std::string digits(1 << 20, '9');
  const std::string zeros(1 << 20, '0');
  struct Case {
    std::string listed;  // the version of gw_x in the list ("" for an empty list)
    std::string reply;   // the version reply ("" for none)
    int32_t variant;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"v" + digits + ".4.0_r1s", "", 0, false}, {"v2.4.0_r" + digits + "p", "", 1, false},
      {"v2.4." + zeros + "_r1s", "", 0, false},  {"", "v2.4.0_r" + digits + "p", 1, false},
      {"", "v2" + zeros + ".4.0_r1s", 0, false}, {"v2.4.0_r1s", "", 0, true},
  };
  int streams[] = {0, 1};
  int windows[] = {2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed.size() + c.reply.size());
    ScriptList(c.listed.empty()
                   ? "[]"
                   : "[{\"deviceID\":\"gw_x\",\"version\":" + testsupport::JsonQuote(c.listed) + "}]");
    ScriptVersion("gw_x", c.reply);
    ASSERT_NE(KELO_getGwList(), nullptr);
    manager_->SetGatewayVersionFlag(true);
    EXPECT_EQ(KELO_connectField("gw_x", 2, streams, windows, 1, nullptr), 1);
    ASSERT_FALSE(manager_->Connects().empty());
    EXPECT_EQ(manager_->Connects().back().engine_variant, c.variant);
    EXPECT_EQ(manager_->Connects().back().version_flag, c.flag);
  }
}

TEST_F(ConnectExports, GatewayListWaitsForAConnectThatIsQuerying) {
  ScriptList("[]");
  ScriptVersion("gw_slow", "v2.4.0_r1p", 1500);
  ASSERT_NE(KELO_getGwList(), nullptr);
  int streams[] = {0};
  int windows[] = {0};
  const auto start = Clock::now();
  auto connect = std::async(std::launch::async, [&] {
    const int ret = KELO_connectField("gw_slow", 1, streams, windows, 1, "");
    return std::make_pair(ret, Clock::now());
  });
  // The connect is querying once its version request is out.
  ASSERT_TRUE(sim_.WaitForRecord(
      [&](const testsupport::SimRecord& r) {
        return r.source == device_ && r.type == kMqttGatewayInfoRequest;
      },
      10s));
  auto list = std::async(std::launch::async, [&] {
    KELO_getGwList();
    return Clock::now();
  });
  const auto connected = connect.get();
  const auto listed = list.get();
  EXPECT_EQ(connected.first, 1);
  // The list waited for the query's answer, 1.5 s after the start. (Which of the two calls then
  // returns first is the scheduler's choice: a busy two-core run saw the list 24 ms ahead.)
  EXPECT_GE(listed - start, 1400ms);
  EXPECT_GE(connected.second - start, 1400ms);
  EXPECT_EQ(manager_->Connects().back().engine_variant, 1);
}

TEST_F(ConnectExports, QueriesKeepSeparateTextsAndTheirLines) {
  ScriptList(R"([{"deviceID":"gw_sim_1","version":"v2.4.0_r1s"}])");
  const char* list = KELO_getGwList();
  ASSERT_NE(list, nullptr);
  const std::string list_text = list;
  const char* info = KELO_getGwInfo("gw_sim_1");
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(info).find("gw_sim_1"), std::string::npos) << info;
  EXPECT_EQ(std::string(list), list_text);  // the list text is untouched by the information query
  // The service's texts, one line each.
  EXPECT_EQ(Lines("1 Module[Signal] : [CALL]KELO_getGwList, res=" + logtext::Escaped(list_text)), 1u);
  EXPECT_EQ(Lines("1 Module[Signal] : [CALL]KELO_getGwVersion, res=" + logtext::Escaped(std::string(info))),
            1u);

  EXPECT_EQ(KELO_getGwInfo(nullptr), nullptr);
  EXPECT_EQ(Lines("3 Module[kelo] : [CALL]KELO_getGwVersion, NOT INIT"), 1u);

  // Silence: the empty text, not null.
  ASSERT_TRUE(sim_.ScriptFor(device_, R"({"gwlist":{"mode":"silent"}})"));
  list = KELO_getGwList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "");
  EXPECT_EQ(Lines("1 Module[Signal] : [CALL]KELO_getGwList, res="), 1u);

  // Disconnects go through the manager on "kelo_globle" with their lines.
  int windows[] = {1, 2};
  EXPECT_EQ(KELO_disconnect(windows, 0), 1);
  EXPECT_EQ(KELO_disconnectAll(), 1);
  int none[] = {0};
  void* handles[] = {nullptr};
  KELO_setWindows(none, handles, 1);
  EXPECT_EQ(Lines("1 Module[Disconnect] : [CALL]KELO_disconnect, conn_fds=[], num=0, ret=1"), 1u);
  EXPECT_EQ(Lines("1 Module[Disconnect] : [CALL]KELO_disconnectAll, ret=1"), 1u);
  EXPECT_EQ(Lines("1 Module[Init] : [CALL]KELO_setWindows, conn_fds=[0], num=1"), 1u);
}

// The service's gateway information with text that would start lines of its own, a terminal code
// and DEL, in its values and after its JSON value: the reply line and the query's line are one
// line each, escaped.
TEST_F(ConnectExports, ForgedServiceInformationIsLoggedAsOneEscapedLine) {
  const std::string forged = "\n[9999 9999 17:00:00.000] Module[Init] : FORGED";
  const std::string reply =
      R"({"Code":0,"Message":"success\u001b[2J","deviceID":"gw_sim_1","Ver":"v2.4.0_r1s)" +
      std::string("\x7f") + R"(\n[9999 9999 17:00:00.000] Module[Init] : FORGED"})" + forged;
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"gwinfo\":{\"body\":" + testsupport::JsonQuote(reply) + "}}"));
  const char* info = KELO_getGwInfo("gw_sim_1");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(std::string(info).find("\x7f"), std::string::npos) << info;  // the value as the service wrote it
  EXPECT_EQ(Lines("1 Module[Signal] : [CALL]KELO_getGwVersion, res=" + logtext::Escaped(std::string(info))),
            1u);
  EXPECT_EQ(Lines("1 Module[Signal] : GetGwInfo " + logtext::Escaped(reply)), 1u);
  size_t forged_lines = 0;
  for (const std::string& line : log_.Lines()) {
    if (line.find("FORGED") == std::string::npos) continue;
    ++forged_lines;
    EXPECT_EQ(line.find_first_of("\n\x1b\x7f"), std::string::npos) << line;
  }
  EXPECT_GE(forged_lines, 2u);
}

}  // namespace
