// The room session over socket.io against the shared room server: join, acknowledgements, leave,
// requests while closed, TLS, and teardown while an acknowledgement is withheld.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session.h"
#include "signal_fixture.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

using sigtest::Engine;
using sigtest::json;
using siotest::Unique;
using Strings = std::vector<std::string>;

// Counts whatever readdir yields, so "." and ".." are included, and for /proc/self/fd so is the
// descriptor opendir itself holds. The result is therefore good for comparing two calls on the
// same directory, where these extras cancel out, not as an absolute number. A directory that can't
// be opened counts as 0.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Gives each test a fresh room and user, because the room server is shared and its records hold
// other tests' traffic too; Events picks out a test's own by user id. Make reads params_ when
// called, so a test sets mode, user or room first. From there the path is ConfigAndJoin, then
// waiting on the observer for the client's side and on Events for the server's side.
class SignalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::TestbedPort("KELO_ROOM_PORT"), 0) << "the testbed's room server is not running";
    // WssRoomSocketIsVerifiedUnlessTurnedOff switches verification off; setting it here puts it
    // back on, with the run's CA, before the next test.
    RtcSetSignalTlsVerify(true, testsupport::TestbedValue("KELO_CA_FILE").c_str());
    params_.room = Unique("room");
    params_.user = Unique("user");
  }
  // An engine stand-in for params_, aimed directly at url.
  std::unique_ptr<Engine> Make(const std::string& url) {
    auto e = std::make_unique<Engine>(params_);
    e->Run([&](auto& c) { c.setSignalUrls(url); });
    return e;
  }
  // Join runs only if getConfig succeeded, as getConfig selects the address to connect to. True
  // means the attempt was started, not that the room was joined: it is also returned for an
  // unresolvable host and a rejected certificate, so callers wait for a "joined" or "state" line
  // afterwards.
  static bool ConfigAndJoin(Engine& e) {
    return e.Get<bool>([](auto& c) { return c.getConfig() && c.Join(); });
  }
  static bool Joined(Engine& e) {
    return e.Get<bool>([](auto& c) { return c.isJoined(); });
  }
  // Filters by the current params_.user, so once a test assigns a new user, earlier users' events
  // no longer match. A timeout of 0 looks at what has been recorded so far, for checking that
  // nothing was added.
  std::vector<json> Events(const std::string& name, size_t n = 1, int timeout_ms = 10000) const {
    return sigtest::WaitEvents(room_, name, params_.user, n, timeout_ms);
  }

  Engine::Params params_;
  siotest::RoomControl room_ = sigtest::SharedRoom();
};

TEST_F(SignalSession, JoinConnectsBoundAndSendsTheNineKeys) {
  params_.mode = 2;
  params_.auto_record = 1;
  params_.invisibility = true;
  auto e = Make(sigtest::RoomUrl());
  e->Run([](auto& c) {
    c.setLocalAddr({"127.0.0.2"}, 0);
    c.setLumoData("lumo-opaque");
  });
  ASSERT_TRUE(ConfigAndJoin(*e));
  ASSERT_TRUE(e->observer.WaitFor("joined ", 10000));
  // Compares the complete list, so an additional, missing or reordered callback fails the test,
  // not just a wrong one.
  EXPECT_EQ(e->observer.Lines(), (Strings{"state 1", "state 2", "ice 0", "joined " + params_.user + " 1"}));
  EXPECT_TRUE(Joined(*e));
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "127.0.0.1");

  const auto joins = Events("join");
  ASSERT_EQ(joins.size(), 1u);
  const json& payload = joins[0]["args"][0];
  // Together with the nine lookups below, the size pins the exact key set: an extra key would
  // raise it above 9.
  EXPECT_EQ(payload.size(), 9u) << payload.dump();
  // The type is checked separately because the json library treats 2 and 2.0 as equal; a number
  // sent as floating point would pass the value check alone.
  EXPECT_TRUE(payload["sdkAppId"].is_number_integer());
  EXPECT_EQ(payload["sdkAppId"], 1400000001u);
  EXPECT_TRUE(payload["mode"].is_number_integer());
  EXPECT_EQ(payload["mode"], 2);
  EXPECT_TRUE(payload["autoRecord"].is_number_integer());
  EXPECT_EQ(payload["autoRecord"], 1);
  EXPECT_EQ(payload["invisibility"], true);
  EXPECT_EQ(payload["lumoData"], "lumo-opaque");
  EXPECT_EQ(payload["userSig"], "sig-secret-0123");
  EXPECT_EQ(payload["version"], "strova-test-1.0");
  EXPECT_EQ(payload["roomId"], params_.room);
  EXPECT_EQ(payload["userId"], params_.user);
  // The join's socket id leads to the connection that carried it, whose source address shows
  // whether setLocalAddr took effect.
  const auto conns = sigtest::Select(room_.Records(), "connections",
                                     [&](const json& c) { return c["sid"] == joins[0]["sid"]; });
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0]["address"].get<std::string>().find("127.0.0.2"), std::string::npos);
  // EIO, transport and t belong to the Engine.IO protocol; any other key would mean the client put
  // data of its own in the URL.
  for (const auto& [k, v] : conns[0]["query"].items()) {
    EXPECT_TRUE(k == "EIO" || k == "transport" || k == "t") << "query key of our own: " << k;
  }
}

TEST_F(SignalSession, JoinAcknowledgementsAreAppliedInOrder) {
  struct Case {
    std::string name;
    json reply;
    Strings expected;  // observer lines after "state 1", "state 2"; "@" stands for the own user id
    bool joined;
  };
  // The second entry has wrong types and gaps on purpose. Its port "x" becomes 0, its protocol 5
  // becomes empty, and the absent username and credential are empty too, giving
  // [stuns|t2.test|0|||].
  const json ice = json::array({{{"scheme", "turn"},
                                 {"host", "t1.test"},
                                 {"port", 3478},
                                 {"username", "u"},
                                 {"credential", "c"},
                                 {"protocol", "udp"}},
                                {{"scheme", "stuns"}, {"host", "t2.test"}, {"port", "x"}, {"protocol", 5}}});
  // Code 10003 and a code 0 without data both join without any observer line. An iceServers that
  // is not an array drops only the ice line. In "odd", the leading 5 and "x" are skipped, the text
  // code "7" does not count as a refusal, the numeric mediaServer does no harm, and of the two ice
  // entries only the object survives, as [|h|0|||].
  const std::vector<Case> cases = {
      {"ok",
       json::array({{{"code", 0}, {"data", {{"mediaServer", "10.1.1.1"}, {"iceServers", ice}}}}}),
       {"ice 2 [turn|t1.test|3478|u|c|udp] [stuns|t2.test|0|||]", "joined @ 1"},
       true},
      {"already", json::array({{{"code", 10003}, {"msg", "already in room"}}}), {}, true},
      {"refused",
       json::array({{{"code", 5}, {"msg", "bad sig"}}}),
       {"event 200317 4 {\"code\":\"5\",\"desc\":\"\",\"err_msg\":\"bad sig\"}", "joined @ 0"},
       false},
      {"no-array", json::array({{{"code", 0}, {"data", {{"iceServers", "x"}}}}}), {"joined @ 1"}, true},
      {"no-data", json::array({{{"code", 0}}}), {}, true},
      {"odd",
       json::array(
           {5, "x", {{"code", "7"}, {"data", {{"mediaServer", 9}, {"iceServers", {1, {{"host", "h"}}}}}}}}),
       {"ice 1 [|h|0|||]", "joined @ 1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    params_.room = Unique("room-" + c.name);
    params_.user = Unique("user");
    // The scripted reply is keyed by room and must be in place before the join goes out. A new
    // room per case keeps one case's reply from answering another.
    room_.Script({{"acks", {{"join@" + params_.room, {{"reply", c.reply}}}}}});
    auto e = Make(sigtest::RoomUrl());
    ASSERT_TRUE(ConfigAndJoin(*e));
    ASSERT_EQ(Events("join").size(), 1u);
    // Events only shows that the server received the join; the client may not have handled the
    // reply yet. For the refused case this wait can be met before the reply arrives, so the pause
    // below is also what gives its lines time to appear.
    ASSERT_TRUE(WaitUntil([&] { return Joined(*e) == c.joined; }, 5s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // on purpose: anything late would show
    Strings lines = e->observer.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + 2), (Strings{"state 1", "state 2"}));
    lines.erase(lines.begin(), lines.begin() + 2);
    Strings expected;
    for (auto line : c.expected) {
      // Replaces the first "@" only, which is enough as no expected line has two. Lines without
      // one, such as the ice lines, stay as they are.
      auto at = line.find('@');
      if (at != std::string::npos) line.replace(at, 1, params_.user);
      expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    if (c.name == "ok") {
      EXPECT_EQ(e->Get<std::string>([](auto& cl) { return cl.mediaServer(); }), "10.1.1.1");
    }
  }
}

// The .invalid domain is reserved and never resolves. A failed lookup is reported as an event but
// does not make getConfig or Join return false.
TEST_F(SignalSession, UnresolvableHostIsReportedAndStillConnected) {
  auto e = Make("http://no-such-host.invalid:1234");
  ASSERT_TRUE(ConfigAndJoin(*e));
  EXPECT_EQ(e->observer.Matching("event 200316"),
            (Strings{"event 200316 4 {\"desc\":\"\",\"err_msg\":\"DNS Error\",\"port\":\"1234\",\"url\":"
                     "\"no-such-host.invalid\"}"}));
  // The connection attempt went ahead and failed on its own: the client reconnects.
  EXPECT_TRUE(e->observer.WaitFor("state 4", 10000) || e->observer.WaitFor("state 5", 100));
}

TEST_F(SignalSession, LeaveSendsAnEmptyLeaveAndNoJoinFollowsAReopening) {
  auto e = Make(sigtest::RoomUrl());
  ASSERT_TRUE(ConfigAndJoin(*e));
  // The join must be complete first: leave sends nothing while not joined, as the end of this test
  // shows.
  ASSERT_TRUE(e->observer.WaitFor("joined ", 10000));
  e->Run([](auto& c) { c.leave(); });
  ASSERT_TRUE(e->observer.WaitFor("leaved " + params_.user, 10000));
  EXPECT_EQ(e->observer.Matching("event 200302"),
            (Strings{"event 200302 1 {\"desc\":\"EV_SIGNAL_LOCAL_LEAVE\",\"roomId\":\"" + params_.room +
                     "\",\"userId\":\"" + params_.user + "\"}"}));
  const auto leaves = Events("leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_TRUE(leaves[0]["args"].empty()) << leaves[0]["args"].dump();
  EXPECT_FALSE(Joined(*e));

  // The server drops the connection; the reopened socket is not joined again.
  sigtest::EngineLog log;
  // The log capture above has to exist before this call, or the line written on reopening could be
  // missed. The leave's socket id limits the drop to this client's connection.
  room_.Post("/disconnect", {{"to", leaves[0]["sid"]}, {"mode", "close"}});
  ASSERT_TRUE(e->observer.WaitFor("state 4", 10000));
  ASSERT_TRUE(log.WaitFor(" leaved, not join!", 15000));
  // On purpose: time for a join that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Still the one from the first join, so the reopening is not announced to the observer as a new
  // "state 2".
  EXPECT_EQ(e->observer.Count("state 2"), 1u);
  EXPECT_EQ(Events("join", 1, 0).size(), 1u);
  // Leaving again while not joined sends nothing.
  e->Run([](auto& c) { c.leave(); });
  EXPECT_EQ(Events("leave", 1, 0).size(), 1u);
}

TEST_F(SignalSession, RequestWhileClosedFailsAtOnceOnTheCallingThread) {
  sigtest::EngineLog log;
  auto e = Make(sigtest::RoomUrl());
  // Only getConfig is called, without Join, so an address is chosen but no socket is opened.
  ASSERT_TRUE(e->Get<bool>([](auto& c) { return c.getConfig(); }));
  // The starting values are the opposite of what is expected, so a handler that never runs can't
  // pass by accident.
  bool sent = true;
  bool called = false;
  size_t size = 99;
  std::thread::id caller, handler;
  e->Run([&](auto& c) {
    caller = std::this_thread::get_id();
    // The handler writes to locals by reference, which works here because it runs before
    // sendRequest returns. The caller gets both signals: a false result and a handler call with an
    // empty list.
    sent = c.sendRequest("getUserList", {}, [&](const sio::message_list& ack) {
      called = true;
      size = ack.size();
      handler = std::this_thread::get_id();
    });
  });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(called);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(handler, caller);
  EXPECT_TRUE(log.WaitFor("socketio not connected"));
}

TEST_F(SignalSession, WssRoomSocketIsVerifiedUnlessTurnedOff) {
  {
    auto e = Make(sigtest::RoomUrl("KELO_ROOM_TLS_PORT", "https"));
    ASSERT_TRUE(ConfigAndJoin(*e));
    EXPECT_TRUE(e->Get<bool>([](auto& c) { return c.isTls(); }));
    ASSERT_TRUE(e->observer.WaitFor("joined " + params_.user + " 1", 15000));
    EXPECT_EQ(Events("join")[0]["server"], "tls");
  }
  {
    params_.user = Unique("user");
    auto e = Make(sigtest::RoomUrl("KELO_ROOM_SELF_SIGNED_PORT", "https"));
    // Still true with a certificate that will be rejected, because the handshake happens later.
    // The refusal shows as "state 4" with no "state 2" before it.
    ASSERT_TRUE(ConfigAndJoin(*e));
    ASSERT_TRUE(e->observer.WaitFor("state 4", 10000));
    EXPECT_EQ(e->observer.Count("state 2"), 0u);
  }
  sigtest::EngineLog log;
  // Set before the engine is made, so that its connection is opened with verification already off.
  RtcSetSignalTlsVerify(false, nullptr);
  params_.user = Unique("user");
  auto e = Make(sigtest::RoomUrl("KELO_ROOM_SELF_SIGNED_PORT", "https"));
  ASSERT_TRUE(ConfigAndJoin(*e));
  ASSERT_TRUE(e->observer.WaitFor("joined " + params_.user + " 1", 15000));
  EXPECT_EQ(Events("join")[0]["server"], "selfsigned");
  EXPECT_TRUE(log.WaitFor("TLS certificate verification is OFF"));
}

TEST_F(SignalSession, DirectAddressesRotateOverLocalAddresses) {
  const std::string u1 = sigtest::RoomUrl();
  const std::string u2 = sigtest::RoomUrl("KELO_ROOM_TLS_PORT", "https");
  auto e = Make(u1 + ";" + u2);
  e->Run([](auto& c) { c.setLocalAddr({"127.0.0.1", "127.0.0.2"}, 0); });
  Strings seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ConfigAndJoin(*e));
    // The user stays the same, so joins add up over the rounds: round i waits for i + 1 of them
    // and reads the newest at index i.
    const auto joins = Events("join", i + 1);
    ASSERT_EQ(joins.size(), static_cast<size_t>(i + 1));
    const auto conns = sigtest::Select(room_.Records(), "connections",
                                       [&](const json& c) { return c["sid"] == joins[i]["sid"]; });
    ASSERT_EQ(conns.size(), 1u);
    const std::string addr = conns[0]["address"];
    seen.push_back(conns[0]["server"].get<std::string>() + "@" + addr.substr(addr.rfind(':') + 1));
  }
  EXPECT_EQ(seen, (Strings{"plain@127.0.0.1", "plain@127.0.0.2", "tls@127.0.0.1", "tls@127.0.0.2"}));
}

TEST_F(SignalSession, DestroyWhileAnAcknowledgementIsWithheldEndsEverything) {
  room_.Script({{"acks", {{"join@" + params_.room, {{"none", true}}}}}});
  auto e = Make(sigtest::RoomUrl());
  ASSERT_TRUE(ConfigAndJoin(*e));
  // Waiting until the server has the join makes sure an acknowledgement is really outstanding when
  // the engine is destroyed.
  const std::vector<json> joins = Events("join");
  ASSERT_EQ(joins.size(), 1u);
  const json sid = joins[0]["sid"];
  e->Destroy();
  // Counted after Destroy, so lines written during the teardown itself are allowed and only later
  // ones fail the test.
  const size_t after = e->observer.Lines().size();
  room_.Script({{"acks", {{"join@" + params_.room, nullptr}}}});
  room_.Post("/send", {{"event", "userJoin"}, {"user", params_.user}, {"args", {{{"srcUserId", "x"}}}}});
  // On purpose: time for lines that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(e->observer.Lines().size(), after);
  // The server saw the connection end (the join's socket id is read once: asking the room server
  // for it inside the predicate made one request per record, which a long run's records turn into
  // minutes).
  EXPECT_TRUE(room_.WaitRecords(
      [&](const json& r) {
        return !sigtest::Select(r, "disconnects", [&](const json& d) { return d["sid"] == sid; }).empty();
      },
      5000));
}

TEST_F(SignalSession, CyclesLeaveThreadsAndDescriptorsAsTheyWere) {
  // The engine is local to the lambda, so each cycle ends with its full teardown. One thread or
  // descriptor left behind per cycle would add up to 20 over the loop.
  auto cycle = [&] {
    params_.user = Unique("user");
    auto e = Make(sigtest::RoomUrl());
    ASSERT_TRUE(ConfigAndJoin(*e));
    ASSERT_TRUE(e->observer.WaitFor("joined " + params_.user, 10000));
  };
  cycle();  // first use: lazily made process-wide state
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) cycle();
  // Threads are polled because the system may list one for a moment after it has finished.
  ASSERT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == threads; }, 5s));
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
