// Roster, track events, custom data and peer negotiation between real clients of one room on the shared
// room server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session.h"
#include "signal_fixture.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

using sigtest::Engine;
using sigtest::json;
using siotest::Unique;
using Strings = std::vector<std::string>;

class SignalRoomEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::TestbedPort("KELO_ROOM_PORT"), 0) << "the testbed's room server is not running";
    room_id_ = Unique("room");
    // Only the statistics requests a test sends itself reach this room.
    room_.Script({{"getstats", {{"room", room_id_}, {"period_ms", 0}}}});
  }
  std::unique_ptr<Engine> Joined(const std::string& user) { return sigtest::JoinedEngine(room_id_, user); }
  // The server sends event to user; returns the acknowledgement list the client gave (null: none asked).
  json Send(const std::string& user, const std::string& event, const json& data, bool ack) const {
    json out = room_.Post("/send", {{"event", event},
                                    {"user", user},
                                    {"args", json::array({data})},
                                    {"ack", ack},
                                    {"timeout_ms", 3000}});
    if (!ack) return nullptr;
    return out["acks"].empty() ? json() : out["acks"][0].value("args", json());
  }
  static Strings After(const Strings& lines, size_t from) {
    return Strings(lines.begin() + from, lines.end());
  }

  std::string room_id_;
  siotest::RoomControl room_ = sigtest::SharedRoom();
};

TEST_F(SignalRoomEvents, RosterCatchesUpAfterAnOutage) {
  const std::string a = Unique("A"), b = Unique("B"), c = Unique("C");
  auto ea = Joined(a);
  auto eb = Joined(b);
  ASSERT_TRUE(ea->observer.WaitFor("joined " + b + " 1", 5000));
  for (const char* t : {"b1", "b2"}) {
    EXPECT_EQ(
        eb->Get<std::string>([&](auto& cl) { return cl.publishMediaChannel("o", t, "video", "sb", "h264"); }),
        "server-answer:publish");
  }
  ASSERT_TRUE(ea->observer.WaitFor("publish " + b + "|video|b2|sb", 5000));
  EXPECT_EQ(ea->Get<size_t>([&](auto& cl) { return cl.roster().at(b).size(); }), 2u);

  // A's connection is cut; meanwhile B withdraws a track and leaves, C joins and publishes two tracks.
  room_.Post("/disconnect", {{"user", a}, {"mode", "close"}});
  ASSERT_TRUE(ea->observer.WaitFor("state 3", 5000));
  const size_t mark = ea->observer.Lines().size();
  EXPECT_EQ(eb->Get<std::string>([](auto& cl) { return cl.unpublishMediaChannel("o", "b1", "video"); }),
            "server-answer:unpublish");
  eb->Run([](auto& cl) { cl.leave(); });
  auto ec = Joined(c);
  for (const char* t : {"c2", "c1"}) {
    ec->Get<std::string>([&](auto& cl) { return cl.publishMediaChannel("o", t, "audio", "sc", "h264"); });
  }
  ASSERT_EQ(ea->observer.Count("state 2"), 1u) << "A came back too early for this test";

  ASSERT_TRUE(ea->observer.WaitFor("publish " + c + "|audio|c2|sc", 15000));
  // On purpose: anything extra or late would show
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Strings seen;
  for (const auto& l : After(ea->observer.Lines(), mark)) {
    if (l.rfind("state", 0) != 0) seen.push_back(l);
  }
  EXPECT_EQ(seen, (Strings{"ice 0", "joined " + a + " 1", "unpublish " + b + "|video|b1|1",
                           "unpublish " + b + "|video|b2|1", "leaved " + b, "joined " + c + " 1",
                           "publish " + c + "|audio|c1|sc", "publish " + c + "|audio|c2|sc"}));
}

TEST_F(SignalRoomEvents, RealClientsJoinLeaveAndListsAreApplied) {
  const std::string a = Unique("A"), c = Unique("C");
  auto ea = Joined(a);
  {
    auto ec = Joined(c);
    ASSERT_TRUE(ea->observer.WaitFor("joined " + c + " 1", 5000));
    ec->Run([](auto& cl) { cl.leave(); });
    ASSERT_TRUE(ea->observer.WaitFor("leaved " + c, 5000));
  }
  // Scripted user lists through "getUserList": placeholder, then a track, then a "data" without "userList".
  const json lists = json::array(
      {{{"reply", {{{"code", 0}, {"data", {{"userList", {{{"userId", "u"}}}}}}}}}},
       {{"reply",
         {{{"code", 0},
           {"data",
            {{"userList",
              {{{"userId", "u"}, {"tracks", {{{"trackId", "t"}, {"mediaType", "audio"}}}}}}}}}}}}},
       {{"reply", {{{"code", 1}, {"msg", "busy"}}}}},
       {{"reply", {{{"code", 0}}}}},
       {{"reply", {{{"code", 0}, {"data", {{"x", 1}}}}}}}});
  room_.Script({{"ack_queue", {{"getUserList@" + room_id_, lists}}}});
  Strings seen;
  for (int i = 0; i < 5; ++i) {
    const size_t mark = ea->observer.Lines().size();
    ea->Run([](auto& cl) { cl.syncUserList(); });
    // On purpose: time for this reply's lines (some replies bring none, so there is nothing to wait for).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (const auto& l : After(ea->observer.Lines(), mark)) seen.push_back(l);
  }
  EXPECT_EQ(seen, (Strings{"joined u 1", "unpublish |||1", "publish u|audio|t|", "unpublish u|audio|t|1",
                           "leaved u"}));
  EXPECT_TRUE(ea->Get<bool>([](auto& cl) { return cl.roster().empty(); }));

  // "kick": acknowledged only when asked; both reach the observer.
  EXPECT_EQ(Send(a, "kick", {{"code", 7}, {"reason", "admin"}}, true),
            json::parse(R"([{"code":0,"message":"ok"}])"));
  EXPECT_TRUE(Send(a, "kick", {{"code", 8}, {"reason", "again"}}, false).is_null());
  ASSERT_TRUE(ea->observer.WaitFor("kick 8 again", 5000));
  EXPECT_EQ(ea->observer.Matching("kick"), (Strings{"kick 7 admin", "kick 8 again"}));
}

TEST_F(SignalRoomEvents, TrackEventsStatsAndCustomData) {
  const std::string a = Unique("A"), b = Unique("B");
  auto ea = Joined(a);
  auto eb = Joined(b);
  ASSERT_TRUE(ea->observer.WaitFor("joined " + b + " 1", 5000));
  const json ok = json::parse(R"([{"code":0,"message":"ok"}])");
  for (const char* event : {"trackPublish", "trackUnpublish", "trackMute", "trackUnmute", "customData"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(Send(a, event,
                   {{"srcUserId", "z"}, {"trackId", "t"}, {"mediaType", "video"}, {"customData", "c"}}, true),
              ok);
  }
  EXPECT_EQ(ea->observer.Matching("publish z"), Strings{"publish z|video|t|"});
  EXPECT_EQ(ea->Get<size_t>([](auto& cl) { return cl.roster().count("z"); }), 0u);
  EXPECT_EQ(ea->observer.Matching("mute z"), (Strings{"mute z|video|t|1", "mute z|video|t|0"}));
  EXPECT_EQ(ea->observer.Matching("custom z"), Strings{"custom z c"});

  // Without an observer the events are still acknowledged once.
  ea->Run([](auto& cl) { cl.setObserver(nullptr); });
  EXPECT_EQ(Send(a, "trackPublish", {{"srcUserId", "z"}, {"trackId", "t2"}}, true), ok);
  EXPECT_EQ(Send(a, "getstats", json::object(), true), ok);
  ea->Run([&](auto& cl) { cl.setObserver(&ea->observer); });

  // "getstats": the statistics object once, then none; without a request only the time moves.
  ea->observer.stats_queue = {R"({"upStreamStats":[1]})"};
  EXPECT_EQ(Send(a, "getstats", json::object(), true),
            json::parse(R"([{"code":0,"message":"ok","data":{"upStreamStats":[1]}}])"));
  EXPECT_EQ(Send(a, "getstats", json::object(), true), ok);
  const size_t asked = ea->observer.Count("getStats");
  const int64_t before = ea->Get<int64_t>([](auto& cl) { return cl.getLastStatsTime(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on purpose: the clock moves past `before`
  Send(a, "getstats", json::object(), false);
  ASSERT_TRUE(WaitUntil(
      [&] { return ea->Get<int64_t>([](auto& cl) { return cl.getLastStatsTime(); }) > before; }, 3s));
  EXPECT_EQ(ea->observer.Count("getStats"), asked);

  // Custom data between the two clients: addressee when sent, sender when received.
  ea->Run([&](auto& cl) { cl.SendCustomMsg("hello there", b); });
  ASSERT_TRUE(eb->observer.WaitFor("custom " + a + " hello there", 5000));
  EXPECT_EQ(sigtest::WaitEvents(room_, "customData", a)[0]["args"][0],
            json({{"srcUserId", b}, {"customData", "hello there"}}));
  // Mute between real clients reaches the other as a track event.
  ea->Run([&](auto& cl) { cl.muteMediaChannel(a, "ta", "audio"); });
  ASSERT_TRUE(eb->observer.WaitFor("mute " + a + "|audio|ta|1", 5000));
}

TEST_F(SignalRoomEvents, NegotiationIsRelayedAndAnswered) {
  const std::string a = Unique("A"), b = Unique("B");
  sigtest::EngineLog log;
  {
    // Before the join only the guard line is written.
    Engine::Params p;
    p.room = room_id_;
    p.user = Unique("early");
    Engine early(p);
    early.Run([](auto& cl) {
      cl.invite("x");
      cl.offer("x", "s");
      cl.candidate("x", "c");
    });
    ASSERT_TRUE(log.WaitFor("not joined! roomid:" + room_id_ + " userid:" + p.user));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("userid:" + p.user) >= 3; }, 5s));
    // On purpose: time for lines that must not come
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.Count("userid:" + p.user), 3u);
    EXPECT_EQ(log.Count("invite size:"), 0u);
  }
  auto ea = Joined(a);
  auto eb = Joined(b);
  // Other tests' clients acknowledge invites on the same server: only B's socket counts.
  const auto joins = sigtest::WaitEvents(room_, "join", b);
  ASSERT_FALSE(joins.empty());
  const json bSid = joins.back()["sid"];
  auto bInviteAcks = [&](const json& records) {
    return sigtest::Select(records, "client_acks",
                           [&](const json& x) { return x["name"] == "invite" && x["sid"] == bSid; });
  };
  auto inviteAck = [&](int result) {
    eb->observer.invite_result = result;
    const size_t before = bInviteAcks(room_.Records()).size();
    ea->Run([&](auto& cl) { cl.invite(b); });
    json found;
    room_.WaitRecords(
        [&](const json& r) {
          auto acks = bInviteAcks(r);
          if (acks.size() <= before) return false;
          found = acks.back()["args"];
          return true;
        },
        5000);
    return found;
  };
  EXPECT_EQ(inviteAck(0), json::parse(R"([{"code":0,"message":"ok"}])"));
  EXPECT_EQ(inviteAck(1), json::parse(R"([{"code":-1,"message":"reject"}])"));
  EXPECT_EQ(inviteAck(-3), json::parse(R"([{"code":-2,"message":"unkown error"}])"));
  EXPECT_EQ(eb->observer.Count("invite " + a), 3u);

  ea->Run([&](auto& cl) {
    cl.offer(b, "offer-sdp");
    cl.candidate(b, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  });
  eb->Run([&](auto& cl) { cl.answer(a, "answer-sdp"); });
  ea->Run([&](auto& cl) { cl.disconnect(b); });
  ASSERT_TRUE(eb->observer.WaitFor("disconnect " + a, 5000));
  EXPECT_EQ(eb->observer.Matching("offer "), Strings{"offer " + a + " offer-sdp"});
  EXPECT_EQ(eb->observer.Matching("candidate "),
            Strings{"candidate " + a + " candidate:1 1 udp 1 127.0.0.1 5000 typ host"});
  ASSERT_TRUE(ea->observer.WaitFor("answer " + b + " answer-sdp", 5000));
  const auto cand = sigtest::WaitEvents(room_, "candidate", a);
  ASSERT_EQ(cand.size(), 1u);
  EXPECT_EQ(cand[0]["args"][0]["sdpMid"], "0");
  EXPECT_TRUE(cand[0]["args"][0]["sdpMlineIndex"].is_number_integer());
  EXPECT_EQ(cand[0]["args"][0]["sdpMlineIndex"], 0);
  ASSERT_TRUE(log.WaitFor("disconnect success srcUserId:" + b));
  // An incoming "disconnect" is an ordinary event: B stays connected and joined.
  // On purpose: time for a drop that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(eb->Get<bool>([](auto& cl) { return cl.isJoined(); }));
  EXPECT_EQ(eb->observer.Count("state 3"), 0u);
}

// Malformed events through the server: every one that is acknowledged gets one object, none crashes the
// client.
TEST_F(SignalRoomEvents, MalformedEventsThroughTheServer) {
  const std::string a = Unique("A");
  auto ea = Joined(a);
  const json bodies = json::array({nullptr,
                                   5,
                                   "text",
                                   json::array({1}),
                                   json::object(),
                                   {{"srcUserId", 5}},
                                   {{"trackId", "t"}},
                                   {{"srcUserId", {{"x", 1}}}, {"trackId", nullptr}}});
  for (const char* event : {"invite", "offer", "answer", "candidate", "disconnect", "trackPublish",
                            "trackUnpublish", "trackMute", "trackUnmute", "customData", "getstats", "kick"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(event) + " " + body.dump());
      const json ack = Send(a, event, body, true);
      ASSERT_TRUE(ack.is_array()) << ack.dump();
      EXPECT_EQ(ack.size(), 1u);
    }
  }
  EXPECT_TRUE(ea->Get<bool>([](auto& cl) { return cl.isJoined(); }));
  EXPECT_EQ(ea->observer.Count("state 3"), 0u);
}

// Roster updates on the network thread while the engine thread applies lists and a refused leave clears it.
TEST_F(SignalRoomEvents, RosterIsSafeAcrossThreads) {
  const std::string a = Unique("A");
  auto ea = Joined(a);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      const std::string u = "u" + std::to_string(i % 5);
      Send(a, i % 2 ? "userLeave" : "userJoin", {{"srcUserId", u}}, false);
      Send(a, "trackPublish", {{"srcUserId", u}, {"trackId", "t"}, {"mediaType", "audio"}}, false);
    }
  });
  for (int i = 0; i < 40; ++i) {
    ea->Run([&](auto& cl) {
      cl.syncUserInfo(sio::message::from_json(
          R"({"userList":[{"userId":"u1","tracks":[{"trackId":"t","mediaType":"video"}]}]})"));
    });
  }
  stop = true;
  server.join();
  room_.Post("/disconnect", {{"user", a}, {"mode", "close"}});
  ASSERT_TRUE(ea->observer.WaitFor("state 3", 5000));
  ea->Run([](auto& cl) { cl.leave(); });  // refused: the empty acknowledgement clears the roster here
  EXPECT_TRUE(ea->Get<bool>([](auto& cl) { return cl.roster().empty(); }));
}

}  // namespace
