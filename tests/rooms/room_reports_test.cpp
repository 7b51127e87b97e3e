// The engine's face towards its room signalling client, driven directly: what each report raises
// as event and callback, on which thread, and what kick, reload and statistics do on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "host_support.h"
#include "room_observer.h"
#include "strova_api.h"
#include "wait_until.h"

using hosttest::LogCollector;
using roomtest::RoomObserver;
using strova::MediaEngine;
using testsupport::WaitUntil;

namespace {

using namespace std::chrono_literals;

class RoomReports : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = static_cast<MediaEngine*>(CreateStrovaEngine(false, 0));
    engine_->RegisterMediaObserver(&observer_, nullptr);
  }
  void TearDown() override { DestroyStrovaEngine(engine_); }
  // Everything posted so far has run.
  void drain() {
    engine_->getRunLoop()->invoke([] {});
  }

  MediaEngine* engine_ = nullptr;
  RoomObserver observer_;
};

TEST_F(RoomReports, TracksMapTheirMediaTypesAndRaiseTheirEvents) {
  struct Case {
    const char* mediaType;
    int channelType;
  } cases[] = {{"audio", 1}, {"screen", 4}, {"video", 2}, {"Audio", 2}, {"data", 2}, {"", 2}};
  LogCollector log;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string track = "t" + std::to_string(i);
    engine_->onTrackPublish("peer", cases[i].mediaType, track, "s" + std::to_string(i));
    engine_->onTrackMute("peer", cases[i].mediaType, track, true);
    engine_->onTrackMute("peer", cases[i].mediaType, track, false);
    engine_->onTrackUnpublish("peer", cases[i].mediaType, track, false);
  }
  drain();
  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string tail = "peer t" + std::to_string(i) + " " + std::to_string(cases[i].channelType);
    expected.insert(expected.end(),
                    {"added " + tail, "mute " + tail + " 1", "mute " + tail + " 0", "removed " + tail});
  }
  EXPECT_EQ(observer_.lines(), expected);
  for (auto thread : observer_.threads()) EXPECT_NE(thread, std::this_thread::get_id());

  ASSERT_TRUE(observer_.waitEvent(200310, 5000, std::size(cases)));
  auto published = observer_.events(200309);
  ASSERT_EQ(published.size(), std::size(cases));
  EXPECT_EQ(
      published[1].attr,
      R"({"channelId":"t1","desc":"EV_SIGNAL_ON_REMOTE_PUBLISH","pub_sessionId":"s1","roomId":"","srcUserId":"peer","type":"screen","userId":""})");
  EXPECT_EQ(
      observer_.events(200310)[0].attr,
      R"({"channelId":"t0","desc":"EV_SIGNAL_ON_REMOTE_UNPUBLISH","roomId":"","srcUserId":"peer","type":"audio","userId":""})");
  // The first publication made the user's stream: each withdrawal unsubscribes its channel there
  // (refused: the engine is not in a room).
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.containing("internal unsub stream, userId=peer, channelId=t").size() == std::size(cases);
      },
      10s));
  EXPECT_EQ(log.containing("internal unsub stream, userId=peer, channelId=t2, ret=-1002").size(), 1u);
  // A user without a stream: the removal is still reported, after the error line.
  engine_->onTrackUnpublish("stranger", "video", "t9", false);
  drain();
  EXPECT_EQ(observer_.lines().back(), "removed stranger t9 2");
  EXPECT_TRUE(
      WaitUntil([&] { return log.containing("find stream err, userId:stranger").size() == 1u; }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return log.containing("track mute, srcUserId:peer trackId:t3").size() == 2u; }, 10s));
}

TEST_F(RoomReports, UsersAndCustomDataOfOthersLeaveTheOwnCountsAlone) {
  const char bytes[] = {'a', '\0', 'b'};
  engine_->onCustomMessage("peer", bytes, 3);
  engine_->onCustomMessage("peer", bytes, 0);    // nothing
  engine_->onCustomMessage("peer", nullptr, 3);  // nothing
  engine_->onUserJoined("other", true);
  engine_->onUserLeaved("other");
  engine_->onSignalingState(3);
  drain();
  EXPECT_EQ(observer_.lines(), (std::vector<std::string>{std::string("custom peer a\0b", 15),
                                                         "joined other 1", "leaved other", "state 3"}));
  EXPECT_TRUE(engine_->isLeaved());
  EXPECT_EQ(engine_->getJoinSuccCount(), 0);
  ASSERT_TRUE(observer_.waitEvent(200304));
  EXPECT_EQ(
      observer_.events(200303)[0].attr,
      R"({"desc":"EV_SIGNAL_REMOTE_JOIN","join_succ":"1","roomId":"","srcUserId":"other","userId":""})");
  EXPECT_EQ(observer_.events(200304)[0].attr,
            R"({"desc":"EV_SIGNAL_REMOTE_LEAVE","roomId":"","srcUserId":"other","userId":""})");
}

// The room's answer to a join can come after the application has left again: that answer does not
// put the engine back in the room, so the next join is a join and not a repeat. An answer to the
// join in force still counts either way.
TEST_F(RoomReports, AJoinAnswerThatComesAfterTheLeaveLeavesTheEngineOut) {
  engine_->SetSignalUrls("ws://127.0.0.1:9");  // nothing listens: the answers below stand in for the room's
  ASSERT_EQ(engine_->Join(1400, "r", "me", "sig", 0, false, nullptr), 0);
  engine_->Leave();
  engine_->onUserJoined("me", true);  // the answer to the join just left
  EXPECT_TRUE(engine_->isLeaved());
  ASSERT_EQ(engine_->Join(1400, "r", "me", "sig", 0, false, nullptr), 0);
  engine_->onKick(5, "duplicate login");
  engine_->onUserJoined("me", true);
  EXPECT_FALSE(engine_->IsJoined());
  ASSERT_EQ(engine_->Join(1400, "r", "me", "sig", 0, false, nullptr), 0);
  engine_->onUserJoined("me", false);
  EXPECT_TRUE(engine_->isLeaved());
  engine_->onUserJoined("me", true);  // the room took the join in force after all (it retried)
  EXPECT_TRUE(engine_->IsJoined());
  EXPECT_EQ(engine_->Join(1400, "r", "me", "sig", 0, false, nullptr), 1);
  EXPECT_EQ(engine_->getJoinSuccCount(), 3);
  drain();
}

// The same race on two threads: the answer to the join in force and a Leave come at once. Whichever
// comes first, the engine ends out of the room (the leave came after the join), and its next Join
// is a join again, not a repeat. Each round waits for the engine's previous signalling client to
// close, so the rounds are few: the loop catches the race now and then, not every run.
TEST_F(RoomReports, AJoinAnswerRacingALeaveNeverTakesTheEngineBackIn) {
  engine_->SetSignalUrls("ws://127.0.0.1:9");  // nothing listens: the answers below stand in for the room's
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(engine_->Join(1400, "r", "me", "sig", 0, false, nullptr), 0) << "round " << round;
    std::atomic<int> ready{0};
    const auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread answer([&] {
      start_together();
      engine_->onUserJoined("me", true);
    });
    start_together();
    engine_->Leave();
    answer.join();
    ASSERT_TRUE(engine_->isLeaved()) << "round " << round
                                     << ": the answer took the engine back in after the Leave";
  }
  drain();
}

TEST_F(RoomReports, KickWithoutSignallingCountsEachLeaveAndReloadOfALeftEngineOnlyLogs) {
  LogCollector log;
  engine_->onKick(3, "bye");
  engine_->onKick(7, "again");
  engine_->onReload(true);
  drain();
  EXPECT_FALSE(engine_->IsJoined());
  EXPECT_EQ(engine_->getLeaveCount(), 2);
  ASSERT_TRUE(observer_.waitEvent(200315));
  auto kicks = observer_.events(200314);
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(kicks[0].level, 4);
  EXPECT_EQ(kicks[0].attr, R"({"code":"3","desc":"EV_SIGNAL_KICK","reason":"bye","roomId":"","userId":""})");
  auto reloads = observer_.events(200315);
  EXPECT_EQ(reloads[0].level, 3);
  EXPECT_EQ(reloads[0].attr, R"({"desc":"EV_SIGNAL_AUTO_RECONNECT","roomId":"","userId":""})");
  // No signalling client: the kick task has nothing to tear down and tells nobody.
  EXPECT_TRUE(observer_.lines().empty());
  EXPECT_TRUE(log.waitFor("onkick userId: code:3 reason:bye"));
  // The reload task's lines name it as the other room tasks are named.
  EXPECT_TRUE(log.waitFor("<MediaEngine::onReload::task> reload has leaved, m_sigalling:0 userId: roomId:"));
}

TEST_F(RoomReports, StatisticsObjectIsHandedOutOncePerMonitoringPeriod) {
  sio::message_ptr first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        engine_->getStats(first);
        return first != nullptr;
      },
      6s));
  sio::message_ptr second;
  engine_->getStats(second);
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(first->is_object());
  EXPECT_TRUE(first->get("upStreamStats") && first->get("upStreamStats")->is_object());
  EXPECT_TRUE(first->get("downStreamStats") && first->get("downStreamStats")->is_array());
  // The next period builds a new object.
  sio::message_ptr next;
  EXPECT_TRUE(WaitUntil(
      [&] {
        engine_->getStats(next);
        return next != nullptr;
      },
      6s));
  EXPECT_NE(next, first);
}

}  // namespace
