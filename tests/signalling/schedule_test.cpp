// Scheduling requests and the user-signature request against the room server's "/config" and
// "/usersig" endpoints (plain, TLS with the run's CA, TLS with a self-signed certificate).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <set>
#include <thread>

#include "session.h"
#include "signal_fixture.h"
#include "signalling/SignalTlsSettings.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using sigtest::Engine;
using sigtest::json;
using siotest::Unique;

class SignalSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::TestbedPort("KELO_ROOM_PORT"), 0) << "the testbed's room server is not running";
    RtcSetSignalTlsVerify(true, testsupport::TestbedValue("KELO_CA_FILE").c_str());
  }
  // The "/config" requests of one room, in arrival order.
  std::vector<json> ConfigRequests(const std::string& room) const {
    return sigtest::Select(room_.Records(), "http", [&](const json& e) {
      if (e["path"] != "/config") return false;
      json body = json::parse(e["body"].get<std::string>(), nullptr, false);
      return body.is_object() && body.value("roomId", "") == room;
    });
  }
  std::vector<json> UserSigRequests(const std::string& user) const {
    return sigtest::Select(room_.Records(), "http", [&](const json& e) {
      return e["path"] == "/usersig" && e["query"].value("userId", "") == user;
    });
  }
  void Queue(const std::string& key, const json& entries) const {
    room_.Script({{"http_queue", {{key, entries}}}});
  }
  // A client of a room of its own, scheduled by the room server.
  static Engine::Params OwnRoom() {
    Engine::Params p;
    p.room = Unique("room");
    p.schedule = sigtest::RoomUrl();
    return p;
  }

  siotest::RoomControl room_ = sigtest::SharedRoom();
};

TEST_F(SignalSchedule, ConfigIsOnePostWithTheExactBodyAndReportsTheAttempt) {
  Engine::Params p;
  p.room = Unique("r\xC3\xA9sum\xC3\xA9");
  p.user = Unique("\xE7\x94\xA8\xE6\x88\xB7");
  p.app_id = 4000000000u;
  p.schedule = sigtest::RoomUrl();
  Engine engine(p, false);
  ASSERT_TRUE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  EXPECT_EQ(engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); }), sigtest::RoomUrl());

  const auto requests = ConfigRequests(p.room);
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/config");
  EXPECT_EQ(r["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(r["body"].get<std::string>(),
            "{\"host\":\"127.0.0.1\",\"roomId\":\"" + p.room + "\",\"sdkAppId\":4000000000,\"userId\":\"" +
                p.user + "\",\"userSig\":\"sig-secret-0123\",\"version\":\"strova-test-1.0\"}");
  // Only the HTTP layer's own headers: nothing of the client's.
  std::set<std::string> names;
  for (const auto& [k, v] : r["headers"].items()) names.insert(k);
  const std::set<std::string> allowed = {
      "accept", "accept-encoding", "connection", "content-length", "content-type", "host", "user-agent"};
  for (const auto& n : names) EXPECT_TRUE(allowed.count(n)) << "extra header " << n;

  const auto events = engine.observer.Matching("event 200312 ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "event 200312 1 {\"code\":\"0\",\"desc\":\"EV_SIGNAL_GET_CONFIG\",\"host\":\"127.0.0.1\","
            "\"http_status\":\"200\",\"method\":\"http\",\"signaling_urls\":\"[\\\"" +
                sigtest::RoomUrl() + "\\\"]\"}");
}

TEST_F(SignalSchedule, ScheduledAddressesAreServedInTurnThenAskedAgain) {
  Engine::Params p;
  p.room = Unique("room");
  p.schedule = sigtest::RoomUrl();
  Queue(
      "/config@" + p.room,
      json::array({{{"status", 200},
                    {"body", {{"code", 0}, {"data", {{"signalings", {"10.9.9.1:1", "u2.invalid"}}}}}}},
                   {{"status", 200}, {"body", {{"code", 0}, {"data", {{"signalings", {"10.9.9.3:3"}}}}}}}}));
  Engine engine(p, false);
  std::vector<std::string> urls;
  std::vector<size_t> requests;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
    urls.push_back(engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); }));
    requests.push_back(ConfigRequests(p.room).size());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://10.9.9.1:1", "https://u2.invalid", "http://10.9.9.3:3"}));
  EXPECT_EQ(requests, (std::vector<size_t>{1, 1, 2}));
}

TEST_F(SignalSchedule, RefusalStopsAfterTheFirstAddressWithALevel4Event) {
  Engine::Params p;
  p.room = Unique("room");
  p.schedule = sigtest::RoomUrl() + ";" + sigtest::RoomUrl();
  Queue("/config@" + p.room,
        json::array({{{"status", 200}, {"body", {{"code", 1}, {"msg", "room closed"}}}}}));
  Engine engine(p, false);
  EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  EXPECT_EQ(ConfigRequests(p.room).size(), 1u);
  const auto events = engine.observer.Matching("event 200312 ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "event 200312 4 {\"code\":\"1\",\"desc\":\"EV_SIGNAL_GET_CONFIG\",\"err_msg\":\"room closed\","
            "\"host\":\"127.0.0.1\",\"http_status\":\"200\",\"method\":\"http\"}");
  EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.hasSocketIo(); }));
}

// A scheduler that refuses in the same words at every attempt: the engine logs its reply and the
// refusal at each attempt (the session library's log sink limits each site's lines, whatever the
// text), each as one line.
TEST_F(SignalSchedule, TheSameRefusalAtEveryAttemptIsLoggedAtItsSite) {
  sigtest::EngineLog log;
  const Engine::Params p = OwnRoom();
  const std::string why = "closed " + Unique("room");  // words of this test alone
  const json refusal = {{"status", 200}, {"body", {{"code", 1}, {"msg", why}}}};
  Queue("/config@" + p.room,
        json::array({refusal, refusal, refusal, refusal, refusal, refusal, refusal, refusal}));
  Engine engine(p, false);
  for (int attempt = 0; attempt < 8; ++attempt)
    EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  EXPECT_EQ(ConfigRequests(p.room).size(), 8u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count("getconfig error:" + why) == 8; },
                                     std::chrono::seconds(10)));
  for (const std::string& line :
       {"getconfig error:" + why, "respond: {\"code\":1,\"msg\":\"" + why + "\"}"}) {
    EXPECT_EQ(log.Count(line), 8u) << line;
  }
}

TEST_F(SignalSchedule, EveryLocalAddressIsTriedOnceWhenAllRequestsFail) {
  Engine::Params p;
  p.room = Unique("room");
  p.schedule = sigtest::RoomUrl();
  Queue("/config@" + p.room, json::array({{{"status", 500}, {"body", "down"}},
                                          {{"status", 503}, {"body", "down"}},
                                          {{"close", true}},
                                          {{"status", 200}, {"body", {{"code", 0}}}}}));
  Engine engine(p, false);
  engine.Run([](auto& c) { c.setLocalAddr({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 0); });
  EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  const auto requests = ConfigRequests(p.room);
  ASSERT_EQ(requests.size(), 3u);  // the fourth answer is never asked for
  EXPECT_EQ(requests[0]["address"], "127.0.0.1");
  EXPECT_EQ(requests[1]["address"], "127.0.0.2");
  EXPECT_EQ(requests[2]["address"], "127.0.0.3");
  // Attempts without a usable answer report nothing.
  EXPECT_TRUE(engine.observer.Matching("event 200312").empty());
  EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.hasSocketIo(); }));
}

TEST_F(SignalSchedule, MalformedRepliesCountAsNoAddressAndNeverCrash) {
  const json bodies =
      json::array({"not json", "[1,2]", "\"text\"", "", json({{"code", "0"}}), json({{"code", nullptr}}),
                   json({{"code", 0}}), json({{"data", "x"}}), json({{"data", {{"signalings", "h"}}}}),
                   json({{"data", {{"signalings", {1, 2}}}}}), json({{"data", {{"signaling", 5}}}}),
                   json({{"code", 0}, {"msg", 3}})});
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    Engine::Params p;
    p.room = Unique("room");
    p.schedule = sigtest::RoomUrl();
    Queue("/config@" + p.room, json::array({{{"status", 200}, {"body", body}}}));
    Engine engine(p, false);
    EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
    EXPECT_EQ(ConfigRequests(p.room).size(), 1u);
  }
  // A usable single address in the same reply shape still works.
  Engine::Params p;
  p.room = Unique("room");
  p.schedule = sigtest::RoomUrl();
  Queue("/config@" + p.room,
        json::array({{{"status", 200},
                      {"body", {{"data", {{"signalings", json::array()}, {"signaling", "bare:1"}}}}}}}));
  Engine engine(p, false);
  EXPECT_TRUE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  EXPECT_EQ(engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); }), "bare:1");
}

// A reply nests at most 64 levels of arrays and objects; a deeper one (up to the 200,000 levels of
// "signalings" that once overflowed the engine thread's stack) is refused with a warning line, unread.
TEST_F(SignalSchedule, RepliesNestedDeeperThan64LevelsAreRefused) {
  auto reply = [](int levels) {  // {"code":0,"data":{"signalings":["bare:1",[[…]]]}}: levels deep
    const size_t inner = static_cast<size_t>(levels - 3);
    return R"({"code":0,"data":{"signalings":["bare:1",)" + std::string(inner, '[') +
           std::string(inner, ']') + "]}}";
  };
  struct Case {
    int levels;
    bool taken;
  };
  const Case cases[] = {{64, true}, {65, false}, {200000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    sigtest::EngineLog log;
    const Engine::Params p = OwnRoom();
    const std::string body = reply(c.levels);
    Queue("/config@" + p.room, json::array({{{"status", 200}, {"body", body}}}));
    Engine engine(p, false);
    EXPECT_EQ(engine.Get<bool>([](auto& c) { return c.getConfig(); }), c.taken);
    EXPECT_EQ(ConfigRequests(p.room).size(), 1u);
    const std::string warning =
        "getconfig reply nested deeper than 64 levels, refused (" + std::to_string(body.size()) + " bytes)";
    if (c.taken) {
      EXPECT_EQ(engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); }), "https://bare:1");
      EXPECT_EQ(log.Count("nested deeper"), 0u);
    } else {
      EXPECT_TRUE(log.WaitFor(warning));
      EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.hasSocketIo(); }));
    }
  }
}

// Every exchange takes at most 1 MB of reply: a reply of exactly that is taken, one byte more is
// refused, and a 64 MB reply (announced, or sent without a length) is cut after the first megabyte.
TEST_F(SignalSchedule, RepliesAreTakenUpTo1MB) {
  auto padded = [](size_t size) {  // a usable reply of exactly size bytes
    std::string text = R"({"code":0,"data":{"signaling":"bare:1"}})";
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    json answer;
    bool taken;
  };
  const Case cases[] = {
      {"1 MB", {{"status", 200}, {"body", padded(1u << 20)}}, true},
      {"1 MB and a byte", {{"status", 200}, {"body", padded((1u << 20) + 1)}}, false},
      {"64 MB announced", {{"stream", {{"bytes", 64 << 20}, {"chunk_bytes", 65536}}}}, false},
      {"64 MB unannounced", {{"stream", {{"chunk_bytes", 65536}, {"max_ms", 30000}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigtest::EngineLog log;
    const Engine::Params p = OwnRoom();
    Queue("/config@" + p.room, json::array({c.answer}));
    Engine engine(p, false);
    EXPECT_EQ(engine.Get<bool>([](auto& c) { return c.getConfig(); }), c.taken);
    if (c.taken) {
      EXPECT_EQ(engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); }), "bare:1");
      continue;
    }
    EXPECT_TRUE(log.WaitFor("reply larger than 1048576 bytes, refused"));
    if (!c.answer.contains("stream")) continue;
    std::vector<json> streams;
    ASSERT_TRUE(room_.WaitRecords(
        [&](const json& r) {
          streams = sigtest::Select(r, "http_streams", [&](const json& e) { return e["key"] == p.room; });
          return !streams.empty();
        },
        10000));
    EXPECT_TRUE(streams[0].value("client_closed", false)) << streams[0].dump();
    EXPECT_LT(streams[0]["written"].get<int64_t>(), 16 << 20) << streams[0].dump();
  }
}

// Every exchange ends within 10 s whatever the server does: a reply that trickles without end is
// given up with a warning line; a slow one that ends within the deadline is taken.
TEST_F(SignalSchedule, ExchangesEndWithinTheirDeadline) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  sigtest::EngineLog log;
  const Engine::Params p = OwnRoom();
  Queue("/config@" + p.room, json::array({{{"stream", {{"interval_ms", 500}, {"max_ms", 60000}}}}}));
  Engine engine(p, false);
  auto started = Clock::now();
  EXPECT_FALSE(engine.Get<bool>([](auto& c) { return c.getConfig(); }));
  const double configSeconds = seconds(started);
  std::cout << "endless /config reply given up after " << configSeconds << " s" << std::endl;
  EXPECT_GE(configSeconds, 9.0);
  EXPECT_LT(configSeconds, 30.0);  // the server would go on for 60 s
  EXPECT_TRUE(log.WaitFor("no complete reply within 10000 ms, given up"));

  // The signature request: an endless first attempt, then a reply that takes 6 s and ends.
  const std::string user = Unique("sig-slow");
  Queue("/usersig@" + user, json::array({{{"stream", {{"interval_ms", 500}, {"max_ms", 60000}}}},
                                         {{"stream", {{"bytes", 12}, {"interval_ms", 500}}}}}));
  started = Clock::now();
  char* sig = RtcGetUserSig(sigtest::RoomUrl().c_str(), 1, "room", user.c_str());
  const double sigSeconds = seconds(started);
  std::cout << "signature after an endless and a 6 s reply: " << sigSeconds << " s" << std::endl;
  ASSERT_NE(sig, nullptr);
  EXPECT_STREQ(sig, "xxxxxxxxxxxx");
  std::free(sig);
  EXPECT_LT(sigSeconds, 40.0);
  EXPECT_EQ(UserSigRequests(user).size(), 2u);
}

TEST_F(SignalSchedule, UserSigRetriesFiveTimesAndReturnsACallocText) {
  const std::string base = sigtest::RoomUrl();
  const std::string user = Unique("sig-user");
  Queue("/usersig@" + user, json::array({{{"status", 500}},
                                         {{"status", 500}},
                                         {{"close", true}},
                                         {{"status", 500}},
                                         {{"status", 200}, {"body", "the-signature"}}}));
  char* sig = RtcGetUserSig(base.c_str(), 1400000001, "room", user.c_str());
  ASSERT_NE(sig, nullptr);
  EXPECT_STREQ(sig, "the-signature");
  std::free(sig);
  const auto requests = UserSigRequests(user);
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["query"]["sdkAppId"], "1400000001");
  }

  // Five failures: null.
  const std::string failing = Unique("sig-user");
  Queue("/usersig@" + failing, json::array({{{"status", 404}},
                                            {{"status", 404}},
                                            {{"status", 404}},
                                            {{"status", 404}},
                                            {{"status", 404}},
                                            {{"status", 200}, {"body", "late"}}}));
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 7, "room", failing.c_str()), nullptr);
  EXPECT_EQ(UserSigRequests(failing).size(), 5u);
}

TEST_F(SignalSchedule, UserSigEdgeCases) {
  const std::string base = sigtest::RoomUrl();
  // An empty body is an empty text, not null.
  const std::string empty = Unique("sig-empty");
  Queue("/usersig@" + empty, json::array({{{"status", 200}, {"body", ""}}}));
  char* sig = RtcGetUserSig(base.c_str(), 1, "room", empty.c_str());
  ASSERT_NE(sig, nullptr);
  EXPECT_STREQ(sig, "");
  std::free(sig);

  // The user id reaches the server as one query value.
  const std::string odd = Unique("a&b c");
  sig = RtcGetUserSig(base.c_str(), -1, "room", odd.c_str());
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(std::string(sig), "usersig-4294967295-" + odd);
  std::free(sig);
  ASSERT_EQ(UserSigRequests(odd).size(), 1u);

  // Bad arguments: null without a request.
  const std::string none = Unique("sig-none");
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 0, "room", none.c_str()), nullptr);
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 1, "", none.c_str()), nullptr);
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 1, nullptr, none.c_str()), nullptr);
  EXPECT_EQ(RtcGetUserSig("", 1, "room", none.c_str()), nullptr);
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 1, "room", ""), nullptr);
  EXPECT_EQ(RtcGetUserSig(base.c_str(), 1, "room", nullptr), nullptr);
  EXPECT_TRUE(UserSigRequests(none).empty());
}

// Scheduling and the user signature over TLS: verified against the run's CA, refused for a self-signed
// certificate, and accepted with a warning at every connection when verification is turned off.
TEST_F(SignalSchedule, TlsIsVerifiedUnlessTurnedOff) {
  const std::string tls = sigtest::RoomUrl("KELO_ROOM_TLS_PORT", "https");
  const std::string self = sigtest::RoomUrl("KELO_ROOM_SELF_SIGNED_PORT", "https");
  auto getConfig = [](const std::string& schedule, std::string* url = nullptr) {
    Engine::Params p;
    p.room = Unique("room");
    p.schedule = schedule;
    Engine engine(p, false);
    const bool ok = engine.Get<bool>([](auto& c) { return c.getConfig(); });
    if (url) *url = engine.Get<std::string>([](auto& c) { return c.currentSignalUrl(); });
    if (ok) {
      EXPECT_EQ(engine.observer.Matching("event 200312 1 ").size(), 1u);
    }
    return ok;
  };
  auto userSig = [](const std::string& base) {
    char* sig = RtcGetUserSig(base.c_str(), 1, "room", "tls-user");
    const bool ok = sig != nullptr;
    std::free(sig);
    return ok;
  };
  std::string url;
  EXPECT_TRUE(getConfig(tls, &url));
  EXPECT_EQ(url, tls);
  EXPECT_TRUE(userSig(tls));
  EXPECT_FALSE(getConfig(self));
  EXPECT_FALSE(userSig(self));

  // The system store does not know the run's CA either.
  RtcSetSignalTlsVerify(true, nullptr);
  EXPECT_FALSE(getConfig(tls));

  sigtest::EngineLog log;
  RtcSetSignalTlsVerify(false, nullptr);
  EXPECT_TRUE(getConfig(self, &url));
  EXPECT_EQ(url, self);
  EXPECT_TRUE(userSig(self));
  ASSERT_TRUE(log.WaitFor("TLS certificate verification is OFF"));
  // One warning per connection: the scheduling request and the signature request.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count("TLS certificate verification is OFF") >= 2; },
                                     std::chrono::seconds(5)));
  // On purpose: time for a warning that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.Count("TLS certificate verification is OFF"), 2u);
}

}  // namespace
