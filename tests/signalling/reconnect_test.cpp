// Reconnection, rejoin and reload against a room server that is stopped and restarted (a testbed of the
// test's own, since it stops the server).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session.h"
#include "signal_fixture.h"
#include "strova_api.h"
#include "testbed_env.h"

namespace {

using sigtest::Engine;
using sigtest::json;
using siotest::Unique;
using Strings = std::vector<std::string>;

// Four clients ride out one outage: A (plain, one local address, media connected) rejoins; B (plain,
// media not connected) joins; C (TLS) and D (plain, two local addresses) are asked to reload at their
// third attempt, with true exactly when the local address rotation is back at its start.
TEST(SignalReconnect, OutageGivesStatesRejoinAndReload) {
  testsupport::PrivateTestbed tb("room");
  ASSERT_TRUE(tb.ok());
  RtcSetSignalTlsVerify(true, tb.Value("KELO_CA_FILE").c_str());
  const std::string plain = "http://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_PORT"));
  const std::string tls = "https://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_TLS_PORT"));
  const std::string room = Unique("room");
  auto make = [&](const std::string& user, const std::string& url, const Strings& local) {
    Engine::Params p;
    p.room = room;
    p.user = user;
    auto e = std::make_unique<Engine>(p);
    e->Run([&](auto& c) {
      c.setSignalUrls(url);
      c.setLocalAddr(local, 0);
    });
    return e;
  };
  auto a = make("A", plain, {});
  auto b = make("B", plain, {"127.0.0.1"});
  auto c = make("C", tls, {});
  auto d = make("D", plain, {"127.0.0.1", "127.0.0.2"});
  a->observer.tracks = {{"track_audio0", "audio"}, {"track_video0", "video"}};
  for (Engine* e : {a.get(), b.get(), c.get(), d.get()}) {
    ASSERT_TRUE(e->Get<bool>([](auto& cl) { return cl.getConfig() && cl.Join(); }));
  }
  for (auto [e, id] : {std::pair{a.get(), "A"}, {b.get(), "B"}, {c.get(), "C"}, {d.get(), "D"}}) {
    ASSERT_TRUE(e->observer.WaitFor(std::string("joined ") + id + " 1", 15000)) << id;
  }
  a->Run([](auto& cl) { cl.setMediaState(2); });
  b->Run([](auto& cl) { cl.setMediaState(3); });
  const int64_t before = a->Get<int64_t>([](auto& cl) { return cl.getLastReconnectTime(); });

  ASSERT_EQ(tb.Command("stop room"), 0);
  ASSERT_TRUE(c->observer.WaitFor("reload ", 30000));
  ASSERT_TRUE(d->observer.WaitFor("reload ", 30000));
  ASSERT_TRUE(a->observer.WaitFor("state 4", 30000, 3));

  // A request during the outage fails at once, its handler getting an empty list on the calling thread.
  sigtest::EngineLog log;
  bool sent = true;
  int handled = -1;
  a->Run([&](auto& cl) {
    const auto caller = std::this_thread::get_id();
    sent = cl.sendRequest("getUserList", {}, [&](const sio::message_list& ack) {
      handled = std::this_thread::get_id() == caller ? static_cast<int>(ack.size()) : 100;
    });
  });
  EXPECT_FALSE(sent);
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(log.WaitFor("socketio not connected"));
  EXPECT_GT(a->Get<int64_t>([](auto& cl) { return cl.getLastReconnectTime(); }), before);

  ASSERT_EQ(tb.Command("start room"), 0);
  siotest::RoomControl ctl(tb.Port("KELO_ROOM_CONTROL_PORT"));
  for (Engine* e : {a.get(), b.get()}) ASSERT_TRUE(e->observer.WaitFor("state 2", 30000, 2));
  const auto rejoin = sigtest::WaitEvents(ctl, "rejoin", "A");
  ASSERT_EQ(rejoin.size(), 1u);
  const json& payload = rejoin[0]["args"][0];
  EXPECT_EQ(payload["mediaServer"], "127.0.0.1");
  EXPECT_EQ(payload["tracks"], json::parse(R"([{"mediaType":"audio","trackId":"track_audio0"},
                                               {"mediaType":"video","trackId":"track_video0"}])"));
  EXPECT_EQ(payload["sessionId"], "");
  EXPECT_EQ(payload["userId"], "A");
  EXPECT_EQ(payload.size(), 12u);
  const auto join = sigtest::WaitEvents(ctl, "join", "B");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0]["args"][0].size(), 9u);
  EXPECT_TRUE(sigtest::WaitEvents(ctl, "rejoin", "B", 1, 0).empty());

  // A's states: one loss, then one report per attempt, then the reopening; no reload for A and B.
  Strings states = a->observer.Matching("state ");
  ASSERT_GE(states.size(), 7u);
  EXPECT_EQ(Strings(states.begin(), states.begin() + 4),
            (Strings{"state 1", "state 2", "state 3", "state 4"}));
  EXPECT_EQ(states.back(), "state 2");
  EXPECT_EQ(a->observer.Count("state 3"), 1u);
  EXPECT_EQ(a->observer.Count("state 4"), states.size() - 4);
  EXPECT_EQ(a->observer.Count("reload"), 0u);
  EXPECT_EQ(b->observer.Count("reload"), 0u);
  EXPECT_EQ(c->observer.Matching("reload"), Strings{"reload 1"});
  EXPECT_EQ(d->observer.Matching("reload"), Strings{"reload 0"});
  // The reload came with the third attempt, and the count starts again after it.
  const Strings cl = c->observer.Lines();
  size_t attempts = 0;
  for (const auto& l : cl) {
    if (l == "state 4") ++attempts;
    if (l.rfind("reload", 0) == 0) break;
  }
  EXPECT_EQ(attempts, 3u);
}

}  // namespace
