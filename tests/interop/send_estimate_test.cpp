// nodrix estimates what it may send from what the far end reports back. aiortc receives nodrix's video
// (raw noise pictures through nodrix's encoder, configured for 1000 kbit/s) through the impairment relay
// and answers with REMB from the send times nodrix writes: with the relay forwarding at most 600 kbit/s
// from a 150 ms drop-tail queue, the estimate nodrix reports (which its encoder's target follows) falls
// under the link within 10 s; on a clear path it stays near the configured rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interop_env.h"

namespace interop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kConfiguredKbps = 1000;

class SendEstimate : public ::testing::TestWithParam<bool> {};

TEST_P(SendEstimate, FollowsTheLinkTowardsAiortc) {
  const bool narrow = GetParam();
  if (TurnPort() == 0) GTEST_SKIP() << "the testbed runs no TURN server";
  int relay_port = 0;
  auto relay = StartImpairRelay(TurnPort(), &relay_port, 7);
  ASSERT_NE(relay_port, 0) << "the impairment relay did not start";
  auto nodrix = StartNodrix("nodrix");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*aiortc, *nodrix, LoopbackOnly);
  std::string why;
  // aiortc offers to receive video (with goog-remb and abs-send-time); nodrix answers with its track.
  ASSERT_TRUE(Connect(
      *aiortc, {{"relay_only", true}, {"ice_servers", {TurnServer(relay_port)}}}, *nodrix,
      {{"video",
        {{"source", "raw"}, {"width", 640}, {"height", 480}, {"noise", true}, {"kbps", kConfiguredKbps}}}},
      &why))
      << why;
  if (narrow) {
    ASSERT_TRUE(
        relay->Request({{"cmd", "set"}, {"rate_kbps", 600}, {"queue_ms", 150}, {"dir", "down"}}, "set"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::string series;  // the estimate over time, for the log
  const auto record = [&](const json& r) {
    const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    series += " " + std::to_string(ms.count()) + "ms:" + std::to_string(Int(r, "estimate_kbps"));
  };
  json last;
  if (narrow) {
    last = WaitStats(
        *nodrix,
        [&](const json& r) {
          record(r);
          return Int(r, "estimate_kbps") > 0 && Int(r, "estimate_kbps") <= 650;
        },
        seconds(10));
  } else {
    std::this_thread::sleep_for(seconds(8));  // on purpose: time for the estimate to go wrong
    last = Stats(*nodrix);
    record(last);
  }
  std::printf("%s link: nodrix's estimate (kbit/s) after%s; %lld reports\n", narrow ? "600 kbit/s" : "clear",
              series.c_str(), static_cast<long long>(Int(last, "estimates")));
  EXPECT_GT(Int(last, "estimates"), 0) << last.dump();
  if (narrow) {
    EXPECT_GT(Int(last, "estimate_kbps"), 0) << last.dump();
    EXPECT_LE(Int(last, "estimate_kbps"), 650) << last.dump();
  } else {
    EXPECT_GE(Int(last, "estimate_kbps"), kConfiguredKbps * 8 / 10) << last.dump();
  }
  EXPECT_GT(Int(Stats(*aiortc), "frames_in"), 0);
  for (LinePeer* p : {nodrix.get(), aiortc.get(), relay.get()}) p->Send({{"cmd", "quit"}});
}

INSTANTIATE_TEST_SUITE_P(Links, SendEstimate, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Narrow" : "Clear";
                         });

}  // namespace
}  // namespace interop
