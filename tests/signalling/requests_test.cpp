// Media channel requests, track events, custom data and peer negotiation against the shared room server
// and real clients in one room.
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
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SignalRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::TestbedPort("KELO_ROOM_PORT"), 0) << "the testbed's room server is not running";
    room_id_ = Unique("room");
  }
  // A client of room_id_, joined.
  std::unique_ptr<Engine> Joined(const std::string& user) { return sigtest::JoinedEngine(room_id_, user); }
  void QueueAcks(const std::string& event, const json& entries) const {
    room_.Script({{"ack_queue", {{event + "@" + room_id_, entries}}}});
  }
  static std::string Publish(Engine& e, const std::string& track = "track_video0",
                             const std::string& session = "sess-1") {
    return e.Get<std::string>(
        [&](auto& c) { return c.publishMediaChannel("offer-sdp", track, "video", session, "h264"); });
  }

  std::string room_id_;
  siotest::RoomControl room_ = sigtest::SharedRoom();
};

TEST_F(SignalRequests, PublishAnswersAsTheAcknowledgementSays) {
  struct Case {
    std::string name;
    json script;
    std::string expected;
    int64_t min_ms, max_ms;
  };
  const std::vector<Case> cases = {
      {"sdp", {{"reply", {{{"code", 0}, {"data", {{"sdp", "S1"}}}}}}}, "S1", 0, 2000},
      {"refused", {{"code", 3}, {"msg", "bad"}}, "", 0, 2000},
      {"silent", {{"none", true}}, "", 2900, 6000},
      {"two",
       {{"reply",
         {{{"code", 0}, {"data", {{"sdp", "first"}}}}, {{"code", 0}, {"data", {{"sdp", "second"}}}}}}},
       "second",
       0,
       2000},
      {"odd", {{"reply", {5, {{"code", "x"}, {"data", {{"sdp", 7}}}}}}}, "", 0, 2000},
  };
  auto e = Joined(Unique("user"));
  sigtest::EngineLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueAcks("publish", json::array({c.script}));
    const auto start = Clock::now();
    EXPECT_EQ(Publish(*e), c.expected);
    const int64_t ms = MsSince(start);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
  }
  EXPECT_TRUE(log.WaitFor("publish error msg:bad code:3"));
}

TEST_F(SignalRequests, PayloadsAndTheMediaServerOfTheAnswers) {
  const std::string user = Unique("user");
  auto e = Joined(user);
  QueueAcks(
      "publish",
      json::array({{{"reply", {{{"code", 0}, {"data", {{"sdp", "P"}, {"mediaServer", "10.5.5.1"}}}}}}}}));
  EXPECT_EQ(Publish(*e, "track_video0", "sess-9"), "P");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "10.5.5.1");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.pubSessionId(); }), "sess-9");
  const auto pub = sigtest::WaitEvents(room_, "publish", user);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0]["args"][0], json::parse(R"({"sdp":"offer-sdp","sessionId":"sess-9","preferCodec":"h264",
      "tracks":[{"trackId":"track_video0","mediaType":"video","streamId":"track_video0"}]})"));

  for (const char* event : {"unpublish", "unsubscribe"}) {
    QueueAcks(
        event,
        json::array({{{"reply", {{{"code", 0}, {"data", {{"sdp", "U"}, {"mediaServer", "10.5.5.9"}}}}}}}}));
  }
  QueueAcks(
      "subscribe",
      json::array({{{"reply", {{{"code", 0}, {"data", {{"sdp", "S"}, {"mediaServer", "10.5.5.2"}}}}}}}}));
  EXPECT_EQ(
      e->Get<std::string>([](auto& c) { return c.unpublishMediaChannel("o", "track_video0", "video"); }),
      "U");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "10.5.5.1");
  EXPECT_EQ(e->Get<std::string>(
                [](auto& c) { return c.subcribeMediaChannel("o2", "peer", "their_video", "mine"); }),
            "S");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "10.5.5.2");
  EXPECT_EQ(e->Get<std::string>(
                [](auto& c) { return c.unsubcribeMediaChannel("o3", "peer", "their_video", "mine"); }),
            "U");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "10.5.5.2");
  const auto unpub = sigtest::WaitEvents(room_, "unpublish", user);
  ASSERT_EQ(unpub.size(), 1u);
  EXPECT_EQ(unpub[0]["args"][0],
            json::parse(R"({"sdp":"o","tracks":[{"trackId":"track_video0","mediaType":"video"}]})"));
  const auto sub = sigtest::WaitEvents(room_, "subscribe", user);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0]["args"][0],
            json::parse(
                R"({"sdp":"o2","track":{"trackId":"mine","srcTrackId":"their_video","srcUserId":"peer"}})"));
  EXPECT_EQ(sigtest::WaitEvents(room_, "unsubscribe", user)[0]["args"][0]["track"]["srcUserId"], "peer");

  // Mute: true, success at ERROR; unmute at INFO.
  sigtest::EngineLog log;
  EXPECT_TRUE(e->Get<bool>([&](auto& c) { return c.muteMediaChannel(user, "track_audio0", "audio"); }));
  EXPECT_TRUE(e->Get<bool>([&](auto& c) { return c.unMuteMediaChannel(user, "track_audio0", "audio"); }));
  ASSERT_TRUE(log.WaitFor("unmute success srcUserId:" + user));
  ASSERT_TRUE(log.WaitFor(" mute success srcUserId:" + user));
  for (const auto& line : log.Lines()) {
    if (line.find(" mute success srcUserId:") != std::string::npos) {
      EXPECT_EQ(line.rfind("ERROR", 0), 0u) << line;
    }
    if (line.find("unmute success srcUserId:") != std::string::npos) {
      EXPECT_EQ(line.rfind("INFO", 0), 0u) << line;
    }
  }
  EXPECT_EQ(sigtest::WaitEvents(room_, "mute", user)[0]["args"][0],
            json::parse(R"({"srcUserId":")" + user + R"(","trackId":"track_audio0","mediaType":"audio"})"));

  // The next rejoin carries the media server and the publish session.
  e->Run([](auto& c) { c.setMediaState(2); });
  room_.Post("/disconnect", {{"user", user}, {"mode", "close"}});
  const auto rejoin = sigtest::WaitEvents(room_, "rejoin", user, 1, 15000);
  ASSERT_EQ(rejoin.size(), 1u);
  EXPECT_EQ(rejoin[0]["args"][0]["mediaServer"], "10.5.5.2");
  EXPECT_EQ(rejoin[0]["args"][0]["sessionId"], "sess-9");
}

TEST_F(SignalRequests, LateAnswersAreNotTakenByLaterRequests) {
  auto e = Joined(Unique("user"));
  auto reply = [](const std::string& sdp, int delay) {
    return json{{"reply", {{{"code", 0}, {"data", {{"sdp", sdp}}}}}}, {"delay_ms", delay}};
  };
  QueueAcks("publish", json::array({reply("A", 4000), reply("B", 2000)}));
  auto start = Clock::now();
  EXPECT_EQ(Publish(*e), "");
  EXPECT_GE(MsSince(start), 2900);
  EXPECT_EQ(Publish(*e), "B");

  // A late unpublish answer does not end a waiting publish.
  QueueAcks("unpublish", json::array({reply("U", 4000)}));
  QueueAcks("publish", json::array({reply("P", 2000)}));
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.unpublishMediaChannel("o", "t", "video"); }), "");
  start = Clock::now();
  EXPECT_EQ(Publish(*e), "P");
  EXPECT_GE(MsSince(start), 1500);
}

TEST_F(SignalRequests, ACutConnectionEndsTheWaitAndTheGuardSendsNothing) {
  const std::string user = Unique("user");
  auto e = Joined(user);
  QueueAcks("publish", json::array({{{"none", true}}}));
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // on purpose: the publish waits first
    room_.Post("/disconnect", {{"user", user}, {"mode", "close"}});
  });
  const auto start = Clock::now();
  EXPECT_EQ(Publish(*e, "track_video0", "sess-a"), "");
  EXPECT_LT(MsSince(start), 2500);
  cut.join();

  // Not joined (the socket is down): nothing is emitted and the session id stays.
  ASSERT_TRUE(WaitUntil([&] { return !e->Get<bool>([](auto& c) { return c.isJoined(); }); }, 3s));
  sigtest::EngineLog log;
  EXPECT_EQ(Publish(*e, "track_video0", "sess-b"), "");
  EXPECT_FALSE(e->Get<bool>([&](auto& c) { return c.muteMediaChannel(user, "t", "audio"); }));
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.pubSessionId(); }), "sess-a");
  EXPECT_TRUE(log.WaitFor("not joined! roomid:" + room_id_ + " userid:" + user));
  EXPECT_EQ(sigtest::WaitEvents(room_, "publish", user, 1, 0).size(), 1u);
}

TEST_F(SignalRequests, MediaEndpointAnswersTheRequests) {
  siotest::Session endpoint;
  ASSERT_TRUE(endpoint.ConnectAndOpen(sigtest::RoomUrl()));
  ASSERT_TRUE(endpoint.Join(room_id_, Unique("endpoint")));
  endpoint.sock->on(
      "mediaRequest", [](const std::string&, const sio::message_ptr& data, bool, sio::message_list& ack) {
        auto answer = sio::message::create_object();
        answer->set("sdp", sio::message::create_string("answer:" + data->get("event")->get_string() + ":" +
                                                       data->get("userId")->get_string() + ":" +
                                                       data->get("payload")->get("sdp")->get_string()));
        answer->set("mediaServer", sio::message::create_string("10.7.7.7"));
        ack.push_back(answer);
      });
  auto body = sio::message::create_object();
  body->set("roomId", sio::message::create_string(room_id_));
  ASSERT_TRUE(endpoint.Request("mediaEndpoint", {body}, nullptr));

  const std::string user = Unique("user");
  auto e = Joined(user);
  EXPECT_EQ(Publish(*e), "answer:publish:" + user + ":offer-sdp");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.subcribeMediaChannel("sub-offer", "x", "y", "z"); }),
            "answer:subscribe:" + user + ":sub-offer");
  EXPECT_EQ(e->Get<std::string>([](auto& c) { return c.mediaServer(); }), "10.7.7.7");
}

}  // namespace
