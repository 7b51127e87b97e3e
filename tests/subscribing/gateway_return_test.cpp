// The gateway's process dies and another takes its place in the room, under the same user and
// session id: the engine's subscribing connection was negotiated with the dead one. The returning
// gateway's channels are subscribed on a new connection, whose offer is the one the new gateway
// answers; while nothing is published the failed stream makes no attempts.
#include <algorithm>
#include <csignal>
#include <thread>

#include "subscribe_fixture.h"
#include "wait_until.h"

namespace subtest {
namespace {

using namespace std::chrono_literals;

using testsupport::WaitUntil;

// The observer's lines from index `from` on that begin with prefix.
Strings withFrom(ReceiveObserver& observer, const std::string& prefix, size_t from) {
  const Strings all = observer.with(prefix);
  return from < all.size() ? Strings(all.begin() + static_cast<long>(from), all.end()) : Strings();
}

class GatewayReturn : public Subscribing {
 protected:
  // Kills the gateway's process outright (no leave, no goodbye on its connections).
  void killGateway() {
    ASSERT_TRUE(gw_);
    gw_->process().KillAndWait(SIGKILL);
    gw_.reset();
  }
  void startGatewayAgain() {
    gw_ = std::make_unique<gwtest::GatewayProcess>(url_, room_, gateway_, dir_->File("clip.mkv"),
                                                   records_.path());
    ASSERT_TRUE(gw_->WaitJoined());
  }
  // The wanted channels were subscribed again (the video by the reconnection, the audio by it or
  // by its own announcement right after), every answer taken; both media flow.
  void expectSubscribedAgain(size_t subs) {
    const Strings again = withFrom(observer_, "sub ", subs);
    EXPECT_NE(std::find(again.begin(), again.end(), "sub " + gateway_ + " track_video0 2 0"), again.end())
        << testing::PrintToString(again);
    // A subscription the engine gave up on (-1000: its answer came after the engine's time limit, as
    // on a loaded machine) is made again by the engine; it counts when a later one of its channel
    // was answered.
    for (size_t i = 0; i < again.size(); ++i) {
      const std::string& line = again[i];
      const std::string channel = line.substr(0, line.rfind(' '));
      const bool answeredLater =
          std::find(again.begin() + static_cast<long>(i) + 1, again.end(), channel + " 0") != again.end();
      if (!GivenUp(line) || !answeredLater) {
        EXPECT_EQ(line.substr(line.size() - 2), " 0") << line;
      }
    }
    EXPECT_EQ(observer_.with("state ").back(), "state " + gateway_ + " 2");
    EXPECT_TRUE(WaitUntil([&] { return observer_.packetCount("track_audio0") >= 20; }, 10s));
  }
  // Media of the returned gateway: packets counted from now on.
  bool videoFlowsAgain(int within_ms) {
    observer_.clearMedia();
    return WaitUntil([&] { return observer_.packetCount("track_video0") >= 15; },
                     std::chrono::milliseconds(within_ms));
  }
};

TEST_F(GatewayReturn, ItsChannelsAreSubscribedOnANewConnection) {
  ASSERT_NO_FATAL_FAILURE(startWithBothChannelsSubscribed());
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t subs = observer_.with("sub ").size();
    ASSERT_NO_FATAL_FAILURE(killGateway());
    ASSERT_NO_FATAL_FAILURE(startGatewayAgain());
    EXPECT_TRUE(videoFlowsAgain(10000)) << testing::PrintToString(observer_.lines());
    expectSubscribedAgain(subs);
  }
}

TEST_F(GatewayReturn, AFailedStreamWaitsQuietlyUntilTheGatewayPublishesAgain) {
  ASSERT_NO_FATAL_FAILURE(startWithBothChannelsSubscribed());
  ASSERT_TRUE(WaitUntil([&] { return observer_.packetCount("track_video0") >= 5; }, 10s));
  ASSERT_NO_FATAL_FAILURE(killGateway());
  ASSERT_TRUE(observer_.wait("state " + gateway_ + " 5", 1, 20000))
      << testing::PrintToString(observer_.lines());
  // Three monitor ticks with the gateway gone: nothing to subscribe, so no attempt.
  const size_t attempts = observer_.with("event 200204").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // on purpose: the three ticks pass
  EXPECT_EQ(observer_.with("event 200204").size(), attempts);
  EXPECT_EQ(observer_.with("state ").back(), "state " + gateway_ + " 5");

  const size_t subs = observer_.with("sub ").size();
  ASSERT_NO_FATAL_FAILURE(startGatewayAgain());
  EXPECT_TRUE(videoFlowsAgain(10000)) << testing::PrintToString(observer_.lines());
  expectSubscribedAgain(subs);
  // One attempt, and it made it.
  EXPECT_EQ(observer_.with("event 200204").size(), attempts + 1);
}

}  // namespace
}  // namespace subtest
