// Gateway list, information and version queries of the signal client, answered (or not) by the
// service simulator over mosquitto.
#include <sstream>

#include "sanitizer.h"
#include "signal_client_fixture.h"

namespace sctest {
namespace {

constexpr int kTimeoutMs = 1500;
// The client's wait in the cases that expect an answer: a loaded run's round trip through the broker
// and the simulator takes seconds, so the wait is scaled like the tests' other waits.
int AnswerTimeoutMs() { return testsupport::ScaledMs(kTimeoutMs); }
// The lines the client logs as a gateway list or a gateway information reply arrives.
const char kListReplyLine[] = "Module[kelo] : receive msg from peer server";
const char kInfoReplyLine[] = "Module[kelo] : receive msg gateway version server";

class SignalClientQueries : public SignalClientTest {
 protected:
  std::string DeviceTag() const override { return "query"; }

  // One query's text and, when it came back empty, where its time went.
  struct Asked {
    std::string text;
    std::string timeline;
  };
  // Asks a query whose request is of type request_type and whose reply the client logs with a
  // line starting reply_line. An empty answer comes with when the request reached the simulator and
  // when the client received the reply, counted from the moment it asked.
  Asked Ask(const std::function<std::string()>& query, int request_type, const std::string& reply_line) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto earlier = FromDevice(request_type);
    const int64_t since = earlier.empty() ? 0 : earlier.back().seq;
    const std::size_t replies_before = log_.Count(reply_line);
    const int64_t asked_ms = WallClockMs();
    const auto asked = Clock::now();
    Asked a;
    a.text = query();
    if (!a.text.empty()) return a;
    std::ostringstream out;
    out << "no answer after " << duration_cast<milliseconds>(Clock::now() - asked).count() << " ms; ";
    // The simulator's clock is this host's: the request is the first record from the moment of asking.
    int64_t reached_ms = -1;
    testsupport::WaitUntil(
        [&] {
          for (const auto& r : FromDevice(request_type, since)) {
            if (r.at_ms >= asked_ms) {
              reached_ms = r.at_ms - asked_ms;
              return true;
            }
          }
          return false;
        },
        5s, 50ms);
    if (reached_ms >= 0) {
      out << "the request reached the simulator after " << reached_ms << " ms";
    } else {
      out << "the simulator has no record of the request";
    }
    log_.WaitFor(reply_line, 10s, replies_before + 1);
    const auto replies = log_.Starting(reply_line);
    if (replies.size() > replies_before) {
      out << ", the client received the reply after "
          << duration_cast<milliseconds>(replies[replies_before].at - asked).count() << " ms";
    } else {
      out << ", the client received no reply";
    }
    a.timeline = out.str();
    return a;
  }
};

TEST_F(SignalClientQueries, AnswersComeFromTheSimulatorsGateways) {
  StartRegistered(AnswerTimeoutMs());
  const std::string list = client_->GetGwList();
  ordered_json parsed = ParseOrdered(list);
  ASSERT_TRUE(parsed.is_object()) << list;
  EXPECT_EQ(parsed["gateways"][0]["deviceID"], "gw_sim_1");
  EXPECT_EQ(parsed["gateways"][1]["version"], "v2.4.0_r1p");
  EXPECT_EQ(client_->GetLocalGwList(), list);
  EXPECT_TRUE(log_.Has("Module[Signal] : GetGwList " + list));

  const std::string info = client_->GetGwInfo("gw_sim_2");
  ordered_json gw = ParseOrdered(info);
  ASSERT_TRUE(gw.is_object()) << info;
  EXPECT_EQ(Keys(gw), (std::vector<std::string>{"ret", "msg", "deviceID", "name", "type", "status", "streams",
                                                "timestamp", "version", "sdk_mode", "ability"}));
  EXPECT_EQ(gw["ret"], 0);
  EXPECT_EQ(gw["msg"], "success");
  EXPECT_EQ(gw["deviceID"], "gw_sim_2");
  EXPECT_EQ(gw["name"], "sim gateway 2");
  EXPECT_EQ(gw["streams"], 2);
  EXPECT_EQ(gw["version"], "v2.4.0_r1p");
  EXPECT_EQ(gw["sdk_mode"], "server2");
  EXPECT_EQ(gw["ability"], 1);
  const std::string info_1 = client_->GetGwInfo("gw_sim_1");
  ordered_json gw_1 = ParseOrdered(info_1);
  ASSERT_TRUE(gw_1.is_object()) << info_1;
  EXPECT_EQ(gw_1["sdk_mode"], "server");
  EXPECT_EQ(client_->GetGwVersion("gw_sim_1"), "v2.4.0_r1s");
  EXPECT_EQ(client_->GetGwInfo("gw_unknown"), "");  // the service answers Code 3
  EXPECT_EQ(client_->GetGwVersion("gw_unknown"), "");

  auto requests = WaitFromDevice(1014, 5, 5s);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].msg, "{\n\t\"DeviceID\":\t\"gw_sim_2\",\n\t\"DeviceType\":\t\"gateway\"\n}");
  EXPECT_EQ(requests[0].target, "server");
  EXPECT_EQ(WaitFromDevice(7, 1, 5s).size(), 1u);
}

TEST_F(SignalClientQueries, GatewayInformationFollowsTheReply) {
  StartRegistered(AnswerTimeoutMs());
  struct Row {
    const char* reply;
    std::vector<std::string> keys;  // empty: no information text
    const char* sdk_mode;
    const char* version;
  };
  const Row rows[] = {
      {R"({"Code":0,"Message":"ok","Ver":"v2.4.0_r9p"})",
       {"ret", "msg", "version", "sdk_mode"},
       "server2",
       "v2.4.0_r9p"},
      {R"({"Code":0,"Ver":"v2.4.0_r9s"})", {"ret", "version", "sdk_mode"}, "server", "v2.4.0_r9s"},
      {R"({"Code":0,"Ver":"v2.4.0_r9"})", {"ret", "version", "sdk_mode"}, "p2p", "v2.4.0_r9"},
      {R"({"Code":0,"Ver":""})", {"ret", "version", "sdk_mode"}, "p2p", ""},
      {R"({"Code":0,"Message":7,"streams":"2","timestamp":17.9,"ability":3,"name":"n"})",
       {"ret", "name", "timestamp", "ability"},
       nullptr,
       ""},
      {R"({"Code":3,"Message":"busy","Ver":"v2.4.0_r9p"})", {}, nullptr, ""},
      {R"({"Code":"0","Ver":"v2.4.0_r9p"})", {}, nullptr, ""},
      {R"({"Ver":"v2.4.0_r9p"})", {}, nullptr, ""},
      {"garbage", {}, nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    ASSERT_TRUE(sim_.ScriptFor(
        device_, std::string(R"({"gwinfo":{"body":)") + testsupport::JsonQuote(row.reply) + "}}"));
    const std::string info = client_->GetGwInfo("gw_sim_1");
    if (row.keys.empty()) {
      EXPECT_EQ(info, "");
    } else {
      ordered_json gw = ParseOrdered(info);
      ASSERT_TRUE(gw.is_object()) << info;
      EXPECT_EQ(Keys(gw), row.keys);
      EXPECT_EQ(gw["ret"], 0);
      if (row.sdk_mode) {
        EXPECT_EQ(gw["sdk_mode"], row.sdk_mode);
      }
    }
    EXPECT_EQ(client_->GetGwVersion("gw_sim_1"), row.version);
    EXPECT_TRUE(log_.Has(std::string("Module[Signal] : GetGwInfo ") + row.reply));
  }
  // The text as cJSON prints it.
  ASSERT_TRUE(sim_.ScriptFor(
      device_,
      R"({"gwinfo":{"body":"{\"Code\":0,\"Message\":\"ok\",\"Ver\":\"v1s\",\"timestamp\":1700000000}"}})"));
  EXPECT_EQ(
      client_->GetGwInfo("gw_sim_1"),
      "{\n\t\"ret\":\t0,\n\t\"msg\":\t\"ok\",\n\t\"timestamp\":\t1700000000,\n\t\"version\":\t\"v1s\",\n"
      "\t\"sdk_mode\":\t\"server\"\n}");
}

TEST_F(SignalClientQueries, SilenceGivesEmptyTextsAfterTheTimeOut) {
  StartRegistered(kTimeoutMs);
  ASSERT_TRUE(sim_.ScriptFor(device_, R"({"gwinfo":{"mode":"silent"},"gwlist":{"mode":"silent"}})"));
  struct Query {
    const char* name;
    std::function<std::string()> call;
  };
  const Query queries[] = {
      {"GetGwInfo", [this] { return client_->GetGwInfo("gw_sim_1"); }},
      {"GetGwVersion", [this] { return client_->GetGwVersion("gw_sim_1"); }},
      {"GetGwList", [this] { return client_->GetGwList(); }},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    const auto start = Clock::now();
    EXPECT_EQ(q.call(), "");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 5000));
  }
  // Only the information query writes the time-out line.
  EXPECT_EQ(log_.Count("Module[Signal] : wait for version info timeout"), 1u);
}

TEST_F(SignalClientQueries, TheDefaultTimeOutIsFiveSeconds) {
  StartRegistered(0);
  ASSERT_TRUE(sim_.ScriptFor(device_, R"({"gwlist":{"mode":"silent"}})"));
  const auto start = Clock::now();
  EXPECT_EQ(client_->GetGwList(), "");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 12s);
}

TEST_F(SignalClientQueries, LateRepliesAreKeptForTheLocalListButNeverAnswerTheNextQuery) {
  // The fresh replies below come 300 ms after their query; a loaded machine has added more than a
  // second to that round trip through the broker, so the client waits twice the usual time here.
  const int wait_ms = 2 * AnswerTimeoutMs();
  StartRegistered(wait_ms);
  // Late: a second after the client has given up (scaled too: a late reply taken as the answer,
  // because the waiting thread woke late, would not be the fault looked for here).
  const std::string late_delay = std::to_string(wait_ms + testsupport::ScaledMs(1000));
  const std::string late_list = R"({"gateways":[{"deviceID":"late","version":"v1"}]})";
  const std::string late_info = R"({"Code":0,"Ver":"late_s"})";
  ASSERT_TRUE(sim_.ScriptFor(device_, R"({"gwlist":{"delay_ms":)" + late_delay + R"(,"body":)" +
                                          testsupport::JsonQuote(late_list) + R"(},"gwinfo":{"delay_ms":)" +
                                          late_delay + R"(,"body":)" + testsupport::JsonQuote(late_info) +
                                          "}}"));
  EXPECT_EQ(client_->GetGwList(), "");
  EXPECT_EQ(client_->GetGwInfo("gw_sim_1"), "");
  ASSERT_TRUE(log_.WaitFor(kListReplyLine, 10s));
  ASSERT_TRUE(log_.WaitFor(kInfoReplyLine, 10s));
  EXPECT_EQ(client_->GetLocalGwList(), late_list);

  const std::string fresh_list = R"({"gateways":[{"deviceID":"fresh","version":"v2"}]})";
  const std::string fresh_info = R"({"Code":0,"Ver":"fresh_p"})";
  ASSERT_TRUE(sim_.ScriptFor(
      device_, R"({"gwlist":{"delay_ms":300,"body":)" + testsupport::JsonQuote(fresh_list) +
                   R"(},"gwinfo":{"delay_ms":300,"body":)" + testsupport::JsonQuote(fresh_info) + "}}"));
  const Asked info = Ask([this] { return client_->GetGwInfo("gw_sim_1"); }, 1014, kInfoReplyLine);
  ASSERT_FALSE(info.text.empty()) << info.timeline;
  const ordered_json gw = ParseOrdered(info.text);
  ASSERT_TRUE(gw.is_object()) << info.text;
  EXPECT_EQ(gw["version"], "fresh_p") << info.text;
  const Asked version = Ask([this] { return client_->GetGwVersion("gw_sim_1"); }, 1014, kInfoReplyLine);
  EXPECT_EQ(version.text, "fresh_p") << version.timeline;
  const Asked list = Ask([this] { return client_->GetGwList(); }, 7, kListReplyLine);
  EXPECT_EQ(list.text, fresh_list) << list.timeline;
  EXPECT_EQ(client_->GetLocalGwList(), fresh_list);
}

TEST_F(SignalClientQueries, WithoutAConnectionQueriesFailAtOnce) {
  client_ = MakeClient(kTimeoutMs);  // never started
  const auto start = Clock::now();
  EXPECT_EQ(client_->GetGwList(), "");
  EXPECT_EQ(client_->GetGwInfo("gw_sim_1"), "");
  EXPECT_EQ(client_->GetGwVersion("gw_sim_1"), "");
  EXPECT_EQ(client_->GetLocalGwList(), "");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(log_.Has("Module[kelo] : GetGwList failed because mqtt connect failed"));
  EXPECT_TRUE(log_.Has("Module[kelo] : GetGwInfo failed because mqtt connect failed"));
  EXPECT_TRUE(log_.Has("Module[kelo] : GetGwVersion failed because mqtt connect failed"));
  EXPECT_EQ(client_->GetReportInterval(), 60);
  EXPECT_EQ(client_->GetMonitorInterval(), 2);
}

}  // namespace
}  // namespace sctest
