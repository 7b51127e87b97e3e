// An engine joins and leaves rooms of the testbed's room server through libstrova.so's interface;
// the server records what arrives, an observer what the application hears.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "IMediaEngine.h"
#include "host_support.h"
#include "room_observer.h"
#include "room_server_test.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using roomtest::RoomObserver;
using siotest::json;
using siotest::RoomControl;
using siotest::Unique;
using testsupport::WaitUntil;
using Strings = std::vector<std::string>;

// The first record of kind whose fields match pred, waiting for it.
json waitRecord(const RoomControl& ctl, const std::string& kind, const std::function<bool(const json&)>& pred,
                int timeoutMs = 10000) {
  json found;
  ctl.WaitRecords(
      [&](const json& r) {
        for (const auto& e : r[kind]) {
          if (pred(e)) {
            found = e;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

json waitEvent(const RoomControl& ctl, const std::string& name, const std::string& user,
               const std::string& notSid = "") {
  return waitRecord(ctl, "events", [&](const json& e) {
    return e["name"] == name && e["userId"] == user && e["sid"] != notSid;
  });
}

class RoomJoin : public roomtest::RoomServerTest {};

TEST_F(RoomJoin, JoinThroughSchedulingThenLeaveAndJoinAgain) {
  LogCollector log;
  RoomObserver observer;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  const std::string room = Unique("room"), user = Unique("user");
  engine->SetLumoData("abcdefgh#tail");

  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "sig-1", 1, true, url_.c_str()), 0);
  EXPECT_TRUE(engine->IsJoined());  // at once, before the room answered
  EXPECT_EQ(engine->Join(1400, room.c_str(), "other", "sig-1", 1, true, url_.c_str()), 1);
  ASSERT_TRUE(observer.waitLine("joined " + user + " 1"));
  EXPECT_EQ(observer.lines(), (Strings{"state 1", "state 2", "joined " + user + " 1"}));

  const json config = waitRecord(*ctl_, "http", [&](const json& h) {
    return h["path"] == "/config" && h["body"].get<std::string>().find(room) != std::string::npos;
  });
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(json::parse(config["body"].get<std::string>())["userSig"], "sig-1");
  const json join = waitEvent(*ctl_, "join", user);
  ASSERT_TRUE(join.is_object());
  const json& payload = join["args"][0];
  EXPECT_EQ(payload["mode"], 1);
  EXPECT_EQ(payload["version"], GetStrovaVersion());
  EXPECT_EQ(payload["lumoData"], "abcdefgh#tail");  // whole on the wire
  EXPECT_EQ(payload["autoRecord"], 1);
  EXPECT_EQ(payload["invisibility"], true);

  EXPECT_EQ(engine->Leave(), 0);
  EXPECT_FALSE(engine->IsJoined());
  EXPECT_TRUE(waitEvent(*ctl_, "leave", user).is_object());
  // The engine and its signalling client each report the local leave.
  ASSERT_TRUE(observer.waitEvent(200302, 10000, 2));

  // A new join closes the old socket before the new one connects.
  const std::string firstSid = join["sid"];
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "sig-1", 1, true, url_.c_str()), 0);
  ASSERT_TRUE(observer.waitLine("joined " + user + " 1", 10000, 2));
  const json second = waitEvent(*ctl_, "join", user, firstSid);
  ASSERT_TRUE(second.is_object());
  const std::string secondSid = second["sid"];
  const json closed = waitRecord(*ctl_, "disconnects", [&](const json& d) { return d["sid"] == firstSid; });
  const json opened = waitRecord(*ctl_, "connections", [&](const json& c) { return c["sid"] == secondSid; });
  ASSERT_TRUE(closed.is_object() && opened.is_object());
  EXPECT_LT(closed["seq"].get<int>(), opened["seq"].get<int>());

  // SignalLeave closes the socket.
  EXPECT_EQ(engine->SignalLeave(), 0);
  EXPECT_TRUE(
      waitRecord(*ctl_, "disconnects", [&](const json& d) { return d["sid"] == secondSid; }).is_object());
  DestroyStrovaEngine(engine);

  auto joins = observer.events(200301);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].attr, R"({"desc":"EV_SIGNAL_LOCAL_JOIN","roomId":")" + room +
                               R"(","sdkappid":"1400","url":")" + url_ + R"(","userId":")" + user + R"("})");
  auto leaves = observer.events(200302);
  EXPECT_EQ(leaves[0].attr, R"({"desc":"EV_SIGNAL_LOCAL_LEAVE","roomId":")" + room +
                                R"(","sdkappid":"1400","userId":")" + user + R"("})");
  // The user signature inside the Lumo data never reaches the log.
  EXPECT_TRUE(log.waitFor("lumoData:abcd******"));
  EXPECT_TRUE(log.containing("abcdefgh").empty());
  EXPECT_FALSE(log.containing("repeat joined roomId:" + room + " userId:" + user + " dstroomId:" + room +
                              " dstUserId:other")
                   .empty());
}

TEST_F(RoomJoin, JoinModeFollowsTheEngineKindWithDirectSignalUrls) {
  struct Case {
    quvix::IMediaEngine* (*make)();
    int mode;
  } cases[] = {{[] { return CreateStrovaEngine(false, 0); }, 1},
               {[] { return CreateStrovaEngineLumo(false, 0, 0); }, 1},
               {[] { return CreateStrovaEngineP2P(0, 0); }, 2}};
  const std::string room = Unique("mode");
  std::vector<quvix::IMediaEngine*> engines;
  std::vector<std::string> users;
  for (const Case& c : cases) {
    engines.push_back(c.make());
    users.push_back(Unique("user"));
    engines.back()->SetSignalUrls(url_.c_str());
    // With signal URLs set no schedule URL is needed.
    ASSERT_EQ(engines.back()->Join(7, room.c_str(), users.back().c_str(), "s", 0, false, nullptr), 0);
  }
  for (size_t i = 0; i < engines.size(); ++i) {
    const json join = waitEvent(*ctl_, "join", users[i]);
    ASSERT_TRUE(join.is_object()) << i;
    EXPECT_EQ(join["args"][0]["mode"], cases[i].mode) << i;
    EXPECT_EQ(join["args"][0]["lumoData"], "") << i;
  }
  for (auto* engine : engines) DestroyStrovaEngine(engine);
}

TEST_F(RoomJoin, FailedSchedulingReportsAndTheNextJoinStarts) {
  LogCollector log;
  RoomObserver observer;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  const std::string room = Unique("refused"), user = Unique("user");
  ctl_->Script({{"http_queue", {{"/config@" + room, json::array({{{"status", 500}, {"body", "down"}}})}}}});
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "s", 0, false, url_.c_str()), 0);
  ASSERT_TRUE(observer.waitLine("joined " + user + " 0"));
  EXPECT_FALSE(engine->IsJoined());
  EXPECT_TRUE(log.waitFor("getConfig error, sdkAppId:1400 roomId:" + room + " userId:" + user));
  // The queue is used up: the next join reaches the room.
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "s", 0, false, url_.c_str()), 0);
  EXPECT_TRUE(observer.waitLine("joined " + user + " 1"));
  EXPECT_TRUE(engine->IsJoined());
  DestroyStrovaEngine(engine);
}

// An engine whose scheduling request hangs on a server that never finishes its reply is destroyed at
// once: the destruction cuts the request instead of waiting for it.
TEST_F(RoomJoin, DestroyCutsASchedulingRequestThatNeverEnds) {
  RoomObserver observer;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  const std::string room = Unique("endless"), user = Unique("user");
  // Headers and one byte every 500 ms for at most 60 s.
  ctl_->Script(
      {{"http_queue",
        {{"/config@" + room, json::array({{{"stream", {{"interval_ms", 500}, {"max_ms", 60000}}}}})}}}});
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "s", 0, false, url_.c_str()), 0);
  ASSERT_TRUE(waitRecord(*ctl_, "http", [&](const json& h) {
                return h["path"] == "/config" && h["body"].get<std::string>().find(room) != std::string::npos;
              }).is_object());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // on purpose: the reply is well under way
  const auto started = std::chrono::steady_clock::now();
  DestroyStrovaEngine(engine);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "destroyed in " << took.count() << " ms" << std::endl;
  EXPECT_LT(took.count(), 5000);  // the scheduling deadline alone would be 10 s, the server's answer 60 s
  const json stream = waitRecord(*ctl_, "http_streams", [&](const json& h) { return h["key"] == room; });
  ASSERT_TRUE(stream.is_object());
  EXPECT_TRUE(stream.value("client_closed", false)) << stream.dump();
}

}  // namespace
