// Requests for a room's RTC configuration against the simulator playing the service: replies
// after 0 and 100 ms, silence, failure codes, another room's reply, interruption, and the cache.
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "log_site_clock.h"
#include "manager_core_fixture.h"

namespace mctest {
namespace {

using Clock = std::chrono::steady_clock;

// A reply ends the wait before the library's own 5 s: the round trip through the broker and the
// simulator has taken 3 s on a loaded machine.
constexpr double kEndedByTheReply = 4.0;

class RtcConfig : public ManagerCoreTest {
 protected:
  // RTC configuration requests this device sent to the service.
  size_t Requests() const {
    size_t n = 0;
    for (const SimRecord& r : sim_.Records(since_, 19))
      if (r.source == device_ && r.topic == "kelo/server") ++n;
    return n;
  }
  RtcRoomConfig Get(const std::string& room, RtcConfigStatus* status, double* seconds) {
    const auto start = Clock::now();
    RtcRoomConfig config = manager_->GetRtcConfig(room, status);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return config;
  }
};

TEST_F(RtcConfig, RepliesAfterZeroAndHundredMillisecondsGiveTheAddresses) {
  for (int delay : {0, 100}) {
    const std::string room = "room-" + std::to_string(delay);
    ASSERT_TRUE(sim_.ScriptFor(
        device_, "{\"rtc\":{\"delay_ms\":" + std::to_string(delay) +
                     ",\"code\":0,\"signalings\":[\"ws://127.0.0.1:7001/\",\"ws://127.0.0.1:7002/\"],"
                     "\"lumoData\":\"ld-" +
                     std::to_string(delay) + "\"}}"));
    RtcConfigStatus status = kDefault;
    double seconds = 0;
    RtcRoomConfig config = Get(room, &status, &seconds);
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(config.signalings, (std::vector<std::string>{"ws://127.0.0.1:7001/", "ws://127.0.0.1:7002/"}));
    EXPECT_EQ(config.lumo_data, "ld-" + std::to_string(delay));
    EXPECT_LT(seconds, kEndedByTheReply);
    EXPECT_GE(seconds, delay / 1000.0 - 0.01);
    std::vector<SimRecord> request;
    for (const SimRecord& r : sim_.Records(since_, 19))
      if (r.source == device_) request.push_back(r);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request.back().target, "server");
    EXPECT_EQ(request.back().msg, Formatted({{"roomID", Quoted(room)}}));
    EXPECT_TRUE(log_.Has("Module[kelo] : GetRtcConfig roomId:" + room));
  }
  // Cached rooms answer at once and send nothing.
  const size_t before = Requests();
  RtcConfigStatus status = kDefault;
  double seconds = 0;
  RtcRoomConfig config = Get("room-100", &status, &seconds);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(config.lumo_data, "ld-100");
  EXPECT_LT(seconds, 0.05);
  std::this_thread::sleep_for(200ms);  // on purpose: time for a request that must not be sent
  EXPECT_EQ(Requests(), before);
}

TEST_F(RtcConfig, SilenceTimesOutAtFiveSecondsWithItsThreeLines) {
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"rtc\":{\"mode\":\"silent\"}}"));
  RtcConfigStatus status = kDefault;
  double seconds = 0;
  RtcRoomConfig config = Get("room-silent", &status, &seconds);
  EXPECT_EQ(status, kTimeout);
  EXPECT_TRUE(config.signalings.empty());
  EXPECT_NEAR(seconds, 5.0, 0.3);
  std::vector<std::string> lines;
  for (const sctest::LogEntry& e : log_.Lines())
    if (e.text.find("rtc_config_cond") != std::string::npos ||
        e.text.find("timeout roomid") != std::string::npos)
      lines.push_back(std::to_string(e.level) + " " + e.text);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"3 Module[kelo] : GetRtcConfig rtc_config_cond wait for:room-silent",
                                      "3 Module[kelo] : GetRtcConfig rtc_config_cond over:room-silent",
                                      "3 Module[kelo] : GetRtcConfig timeout roomid:room-silent"}));
}

TEST_F(RtcConfig, FailureCodesAndEmptySuccessesEndEarlyWithoutAddresses) {
  struct Case {
    std::string script;
    RtcConfigStatus status;
  };
  const std::vector<Case> cases = {
      {"{\"rtc\":{\"code\":3,\"delay_ms\":50}}", kDefault},
      // A success without "signalings" stores nothing.
      {"{\"rtc\":{\"body\":\"{\\\"roomId\\\":\\\"room-case\\\",\\\"code\\\":0}\"}}", kDefault},
      // A reply that names no room ends every wait.
      {"{\"rtc\":{\"body\":\"{\\\"code\\\":1}\"}}", kDefault},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim_.ScriptFor(device_, c.script));
    RtcConfigStatus status = kSuccess;
    double seconds = 0;
    RtcRoomConfig config = Get("room-case", &status, &seconds);
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_TRUE(config.signalings.empty()) << c.script;
    EXPECT_LT(seconds, kEndedByTheReply) << c.script;
  }
}

TEST_F(RtcConfig, AnotherRoomsReplyDoesNotEndTheWait) {
  ASSERT_TRUE(sim_.ScriptFor(device_,
                             "{\"rtc\":{\"body\":\"{\\\"roomId\\\":\\\"room-other\\\",\\\"code\\\":0,"
                             "\\\"signalings\\\":[\\\"ws://127.0.0.1:7003/\\\"]}\"}}"));
  RtcConfigStatus status = kDefault;
  double seconds = 0;
  RtcRoomConfig config = Get("room-mine", &status, &seconds);
  EXPECT_EQ(status, kTimeout);
  EXPECT_TRUE(config.signalings.empty());
  EXPECT_NEAR(seconds, 5.0, 0.3);
  // Nobody asked for the other room: its reply was dropped with a warning, and asking for it now
  // sends a request.
  EXPECT_TRUE(log_.Has("Module[kelo] : StoreRtcConfigReply, reply for a room not asked for dropped"));
  const size_t before = Requests();
  config = Get("room-other", &status, &seconds);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(config.signalings, (std::vector<std::string>{"ws://127.0.0.1:7003/"}));
  EXPECT_EQ(Requests(), before + 1);
}

TEST_F(RtcConfig, InterruptionIsStickyUntilTheDefaultIsRestored) {
  // Interrupting a wait ends it at once.
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"rtc\":{\"mode\":\"silent\"}}"));
  const size_t asked = Requests();
  auto waiter = std::async(std::launch::async, [&] {
    RtcConfigStatus status = kDefault;
    double seconds = 0;
    Get("room-int", &status, &seconds);
    return std::make_pair(status, seconds);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Requests() > asked; }, 10s, 20ms)) << "no request";
  EXPECT_EQ(manager_->DisconnectPeer(nullptr, 0), 1);
  auto outcome = waiter.get();
  EXPECT_EQ(outcome.first, kInterrupt);
  EXPECT_LT(outcome.second, 1.5);
  EXPECT_TRUE(log_.Has("Module[kelo] : GetRtcConfig rtc_config_status kInterrupt"));

  // Later calls, for any room, return at once and send nothing.
  ASSERT_TRUE(sim_.ResetFor(device_));
  const size_t before = Requests();
  for (const char* room : {"room-int", "room-x"}) {
    RtcConfigStatus status = kDefault;
    double seconds = 0;
    RtcRoomConfig config = Get(room, &status, &seconds);
    EXPECT_EQ(status, kInterrupt);
    EXPECT_TRUE(config.signalings.empty());
    EXPECT_LT(seconds, 0.05);
  }
  std::this_thread::sleep_for(200ms);  // on purpose: time for requests that must not be sent
  EXPECT_EQ(Requests(), before);

  manager_->SetRtcConfigDefault();
  EXPECT_TRUE(log_.Has("Module[kelo] : GetRtcConfig rtc_config_status kDefault"));
  RtcConfigStatus status = kDefault;
  double seconds = 0;
  RtcRoomConfig config = Get("room-x", &status, &seconds);
  EXPECT_EQ(status, kSuccess);
  EXPECT_FALSE(config.signalings.empty());
  EXPECT_EQ(Requests(), before + 1);
}

// The reply's lumoData is the user signature: a reply that breaks off before its closing brace (no
// valid JSON) is logged with the signature masked all the same, and a huge one is cut.
TEST_F(RtcConfig, RepliesThatDoNotParseAreLoggedMaskedAndBounded) {
  const std::string truncated = R"({"roomId":"r1","code":0,"lumoData":"SIGSECRET-0123456789")";
  const std::string huge =
      R"({"roomId":"r2","code":0,"lumoData":"SIGSECRET-1","pad":")" + std::string(64 * 1024, 'x');
  for (const std::string& reply : {truncated, huge}) FromGateway(20, reply, "server");
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return log_.Count("Module[kelo] : rtc config reply:") >= 2; }, 20s));
  EXPECT_TRUE(log_.Has(R"(Module[kelo] : rtc config reply:{"roomId":"r1","code":0,"lumoData":"******")"));
  const auto lines = log_.Starting("Module[kelo] : rtc config reply:{\"roomId\":\"r2\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].text.size(), 2048u + 64u);
  EXPECT_NE(lines[0].text.find("\xe2\x80\xa6 ("), std::string::npos) << lines[0].text;
  for (const sctest::LogEntry& e : log_.Lines())
    EXPECT_EQ(e.text.find("SIGSECRET"), std::string::npos) << e.text;
}

// A secret-named member stays masked in the reply line whatever form the reply takes: lumoData as
// an object, an array or a number, single quotes, a token beside it, whole or cut off. The replies
// that parse name a room that was asked for: the others are dropped before their line.
TEST_F(RtcConfig, RepliesWithSecretsInAnyFormAreLoggedMasked) {
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"rtc\":{\"mode\":\"silent\"}}"));
  const size_t asked = Requests();
  auto waiter = std::async(std::launch::async, [&] {
    RtcConfigStatus status = kDefault;
    manager_->GetRtcConfig("m-asked", &status);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Requests() > asked; }, 10s, 20ms)) << "no request";
  const std::vector<std::string> replies = {
      R"({"roomId":"m1","code":0,"lumoData":{"token":"SECRET-1"},"x":)",
      R"({'roomId':'m2','lumoData':'SECRET-2')",
      R"({"roomId":"m-asked","code":0,"lumoData":{"token":"SECRET-3","list":["SECRET-3"]},"x":1})",
      R"({"roomId":"m-asked","code":0,"lumoData":["SECRET-4"],"token":"SECRET-4","n":1})",
      R"({"roomId":"m-asked","code":0,"lumoData":987654321,"mqtt_password":"SECRET-5"})",
      R"({"roomId":"m-asked","code":0,"lumoData":"sig-\"SECRET-6\"","accessToken":{"a":"SECRET-6"}})",
  };
  // The reply line's site is limited: the limit's clock moves on at each line, so that every reply's
  // line is written, however late the replies are taken in.
  testsupport::ScopedUnlimitedLogSites unlimited;
  for (const std::string& reply : replies) FromGateway(20, reply, "server");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return log_.Count("Module[kelo] : rtc config reply:") >= replies.size(); }, 20s));
  waiter.get();
  for (const sctest::LogEntry& e : log_.Lines()) {
    EXPECT_EQ(e.text.find("SECRET"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("987654321"), std::string::npos) << e.text;
  }
  EXPECT_TRUE(log_.Has(R"(Module[kelo] : rtc config reply:{'roomId':'m2','lumoData':'******')"));
}

TEST_F(RtcConfig, SignalCredentialAndMissingClient) {
  EXPECT_EQ(manager_->GetRtcSignal(), "NONE_SIG");
  manager_->SetRtcSignalText("sig-123");
  EXPECT_EQ(manager_->GetRtcSignal(), "sig-123");
  client_->Stop();
  client_.reset();
  manager_->SetSignalClient({});
  RtcConfigStatus status = kSuccess;
  double seconds = 0;
  RtcRoomConfig config = Get("room-gone", &status, &seconds);
  EXPECT_EQ(status, kDefault);
  EXPECT_TRUE(config.signalings.empty());
  EXPECT_TRUE(log_.Has("Module[kelo] : GetRtcConfig signal is destory roomid:room-gone"));
  const int64_t now = KeloManagerInterface::GetSystemTimeMs();
  const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(wall), 50.0);
}

}  // namespace
}  // namespace mctest

namespace mctest {
namespace {

// A signal client whose service answers an RTC configuration request before the send returns,
// that is before the requester starts to wait.
class AnsweringClient : public KeloSignalClientInterface {
 public:
  explicit AnsweringClient(KeloSignalClientCallback* manager) : manager_(manager) {}
  void SetCallback(std::weak_ptr<KeloSignalClientCallback>&&) override {}
  int StartSync() override { return 0; }
  int SendMessage(const char*, int, const char*, const char*, int type) override {
    ++sent;
    if (type == 19) {
      const std::string reply = R"({"roomId":"room-early","code":0,"signalings":["ws://127.0.0.1:7010/"]})";
      manager_->OnMqttMessageCallBack(reply.c_str(), static_cast<int>(reply.size()), "server", 6, 20);
    }
    return 0;
  }
  std::string GetGwList() override { return ""; }
  std::string GetLocalGwList() override { return ""; }
  std::string GetGwInfo(const std::string&) override { return ""; }
  std::string GetGwVersion(const std::string&) override { return ""; }
  void ReportStatus(const char*) override {}
  void UpdateConnected(const std::string&, const std::string&, int64_t, int, int,
                       const std::string&) override {}
  void UpdateDisconnect(const std::string&, const std::string&, int, int, const std::string&) override {}
  void UpdateStates(const std::string&, MediaInfo, JitterNackSamples, int, int, const std::string&,
                    const std::string&) override {}
  void UpdateEvent(std::list<EventInfo>&, const std::string&) override {}
  int GetReportInterval() override { return 60; }
  int GetMonitorInterval() override { return 2; }
  int Stop() override { return 0; }
  int sent = 0;

 private:
  KeloSignalClientCallback* manager_;
};

TEST(RtcConfigEarlyReply, AReplyStoredBeforeTheWaitIsFoundAtOnce) {
  auto manager = std::make_shared<testsupport::TestManager>();
  manager->SizeWindows(1, "op-early");
  auto client = std::make_shared<AnsweringClient>(manager.get());
  manager->SetSignalClient(std::shared_ptr<KeloSignalClientInterface>(client, client.get()));
  const auto start = Clock::now();
  RtcConfigStatus status = kDefault;
  RtcRoomConfig config = manager->GetRtcConfig("room-early", &status);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(config.signalings, (std::vector<std::string>{"ws://127.0.0.1:7010/"}));
  EXPECT_EQ(client->sent, 1);
  manager->SetSignalClient({});
}

}  // namespace
}  // namespace mctest
