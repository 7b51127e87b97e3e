// nodrix estimates what it may send from what the far end reports back. The far end receives nodrix's
// video (raw noise pictures through nodrix's encoder, configured for 1000 kbit/s) through the impairment
// relay: aiortc answers with REMB from the send times nodrix writes, Chromium with transport-cc feedback
// on nodrix's transport-wide sequence numbers (nodrix's delay-based part). With the relay forwarding at
// most 600 kbit/s from a 150 ms drop-tail queue, the estimate nodrix reports (which its encoder's target
// follows) falls under the link within 10 s; on a clear path it stays near the configured rate.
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

struct Link {
  const char* far_end;
  bool narrow;
};

class SendEstimate : public ::testing::TestWithParam<Link> {};

TEST_P(SendEstimate, FollowsTheLinkTowardsTheFarEnd) {
  const bool narrow = GetParam().narrow;
  if (TurnPort() == 0) GTEST_SKIP() << "the testbed runs no TURN server";
  int relay_port = 0;
  auto relay = StartImpairRelay(TurnPort(), &relay_port, 7);
  ASSERT_NE(relay_port, 0) << "the impairment relay did not start";
  auto nodrix = StartNodrix("nodrix");
  auto far_end = StartFarEnd(GetParam().far_end, GetParam().far_end);
  PeerLink link(*far_end, *nodrix, LoopbackOnly);
  std::string why;
  // The far end offers to receive video; nodrix answers with its track.
  ASSERT_TRUE(Connect(
      *far_end, {{"relay_only", true}, {"ice_servers", {TurnServer(relay_port)}}}, *nodrix,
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
  std::printf("%s, %s link: nodrix's estimate (kbit/s) after%s; %lld reports\n", GetParam().far_end,
              narrow ? "600 kbit/s" : "clear", series.c_str(),
              static_cast<long long>(Int(last, "estimates")));
  EXPECT_GT(Int(last, "estimates"), 0) << last.dump();
  if (narrow) {
    EXPECT_GT(Int(last, "estimate_kbps"), 0) << last.dump();
    EXPECT_LE(Int(last, "estimate_kbps"), 650) << last.dump();
  } else {
    EXPECT_GE(Int(last, "estimate_kbps"), kConfiguredKbps * 8 / 10) << last.dump();
  }
  // The pictures still come through at the estimate's rate.
  const json seen = WaitStats(
      *far_end, [](const json& r) { return Int(r, "frames_in") > 0; }, seconds(10));
  EXPECT_GT(Int(seen, "frames_in"), 0) << seen.dump();
  for (LinePeer* p : {nodrix.get(), far_end.get(), relay.get()}) p->Send({{"cmd", "quit"}});
}

INSTANTIATE_TEST_SUITE_P(Links, SendEstimate,
                         ::testing::Values(Link{"aiortc", true}, Link{"aiortc", false},
                                           Link{"chromium", true}),
                         [](const ::testing::TestParamInfo<Link>& p) {
                           return std::string(p.param.far_end) + (p.param.narrow ? "Narrow" : "Clear");
                         });

}  // namespace
}  // namespace interop
