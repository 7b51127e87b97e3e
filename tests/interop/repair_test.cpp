// Lost packets of received video are asked for again, every one, and again when the retransmission is
// lost too: aiortc sends through the impairment relay (in front of coturn) with 200 ms added each way,
// the relay drops 5 % of what goes towards nodrix and reads the RTP headers of what it drops (SRTP
// leaves them readable); aiortc counts the sequence numbers each NACK names. And a cut with no loss
// after it switches none of the repair on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "interop_env.h"

namespace interop {
namespace {

using std::chrono::seconds;

// The sequence numbers of ssrc the relay dropped towards the target.
std::multiset<int64_t> DroppedTowardsTarget(LinePeer& relay, int64_t ssrc) {
  std::multiset<int64_t> seqs;
  const auto r = relay.Request({{"cmd", "dropped_rtp"}, {"dir", "up"}}, "dropped_rtp");
  if (!r) return seqs;
  const std::string key = std::to_string(ssrc);
  if (!(*r)["ssrcs"].contains(key)) return seqs;
  for (const json& s : (*r)["ssrcs"][key]) seqs.insert(s.get<int64_t>());
  return seqs;
}

// Datagrams the kernel dropped because a receiving socket's buffer was full, machine-wide
// ("RcvbufErrors" of /proc/net/snmp); -1 where it cannot be read.
int64_t UdpReceiveBufferDrops() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp:", 0) != 0 || !std::getline(in, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

// aiortc's video (640x480, 1 Mbit/s, each picture stamped with its capture time) to nodrix through
// the impairment relay in front of coturn.
class NodrixRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(TurnPort(), 0) << "the testbed runs no TURN server";
    int relay_port = 0;
    relay = StartImpairRelay(TurnPort(), &relay_port, 11);
    ASSERT_NE(relay_port, 0);
    nodrix = StartNodrix("nodrix");
    aiortc = StartAiortc("aiortc");
    link = std::make_unique<PeerLink>(*nodrix, *aiortc, LoopbackOnly);
    std::string why;
    ASSERT_TRUE(Connect(*nodrix, {{"channels", {"chat"}}}, *aiortc,
                        {{"relay_only", true},
                         {"ice_servers", {TurnServer(relay_port)}},
                         {"channels", {"chat"}},
                         {"video", {{"width", 640}, {"height", 480}, {"kbps", 1000}, {"stamp", true}}}},
                        &why))
        << why;
    ASSERT_GE(Int(WaitStats(
                      *nodrix, [](const json& s) { return Int(s, "frames_in") >= 30; }, seconds(20)),
                  "frames_in"),
              30);
  }

  std::unique_ptr<LinePeer> relay, nodrix, aiortc;
  std::unique_ptr<PeerLink> link;
};

TEST_F(NodrixRepair, EveryLostPacketIsAskedForAgainAndAgainWhenItsRetransmissionIsLost) {
  // Loss towards nodrix only: NACKs always reach aiortc, so a sequence number asked for twice had its
  // retransmission lost (or overdue).
  relay->Request({{"cmd", "set"}, {"delay_ms", 200}, {"dir", "both"}}, "set");
  relay->Request({{"cmd", "set"}, {"loss", 5}, {"dir", "up"}}, "set");
  std::this_thread::sleep_for(seconds(3));  // on purpose: nodrix measures the repair time
  const auto ids = aiortc->Request({{"cmd", "nacks"}}, "nacks");
  ASSERT_TRUE(ids);
  const int64_t ssrc = Int(*ids, "ssrc"), rtx_ssrc = Int(*ids, "rtx_ssrc");
  const auto media0 = DroppedTowardsTarget(*relay, ssrc), rtx0 = DroppedTowardsTarget(*relay, rtx_ssrc);
  const json n0 = Stats(*nodrix), a0 = Stats(*aiortc);
  nodrix->Request({{"cmd", "mark"}}, "marked");
  std::this_thread::sleep_for(seconds(20));  // on purpose: the span measured
  const auto media1 = DroppedTowardsTarget(*relay, ssrc), rtx1 = DroppedTowardsTarget(*relay, rtx_ssrc);
  relay->Request({{"cmd", "set"}, {"loss", 0}, {"dir", "up"}}, "set");
  const json n1 = Stats(*nodrix), a1 = Stats(*aiortc);
  std::this_thread::sleep_for(seconds(3));  // on purpose: the last requests of the span go out
  const auto nacks = aiortc->Request({{"cmd", "nacks"}}, "nacks");
  ASSERT_TRUE(nacks);

  // The media packets dropped in the span (a sequence number wraps after some 20 minutes at this rate).
  std::multiset<int64_t> dropped = media1;
  for (int64_t s : media0) dropped.erase(dropped.find(s));
  const int64_t rtx_dropped = static_cast<int64_t>(rtx1.size() - rtx0.size());
  int64_t never_asked = 0, asked_again = 0;
  std::string missing;
  for (int64_t seq : std::set<int64_t>(dropped.begin(), dropped.end())) {
    const int64_t n = (*nacks)["counts"].value(std::to_string(seq), 0);
    if (n == 0) {
      ++never_asked;
      if (missing.size() < 200) missing += " " + std::to_string(seq);
    }
    asked_again += n > 1 ? n - 1 : 0;
  }
  std::printf(
      "repair: relay dropped %zu media packets and %lld retransmissions towards nodrix; %lld never asked "
      "for, %lld requests beyond the first; nodrix decoded %lld frames of %lld, longest gap %lld ms, frozen "
      "%lld ms, %lld key frames asked for\n",
      dropped.size(), static_cast<long long>(rtx_dropped), static_cast<long long>(never_asked),
      static_cast<long long>(asked_again),
      static_cast<long long>(Int(n1, "frames_in") - Int(n0, "frames_in")),
      static_cast<long long>(Int(a1, "frames_out") - Int(a0, "frames_out")),
      static_cast<long long>(Int(n1, "max_gap_ms")), static_cast<long long>(Int(n1, "frozen_ms")),
      static_cast<long long>(Int(a1, "pli_in") - Int(a0, "pli_in")));
  ASSERT_GE(dropped.size(), 10u) << "too little loss to judge";
  EXPECT_EQ(never_asked, 0) << "dropped, never asked for:" << missing;
  // Every lost retransmission was asked for again (those of packets lost just before the span
  // may have been asked for before it).
  EXPECT_GE(asked_again, rtx_dropped - 2);
}

// A cut of a flowing stream is no loss to repair: the packets of its time never come, and none after
// it are lost. Nothing is switched on: no wait for retransmissions, no picture held behind, so the
// pictures after it are as late as before it.
TEST_F(NodrixRepair, ACutWithNoLossAfterItHoldsNoPictureBack) {
  relay->Request({{"cmd", "set"}, {"delay_ms", 200}, {"dir", "both"}}, "set");
  // A machine too busy to read its sockets in time loses datagrams for real (the kernel drops them
  // from full receive buffers), and repairing those is right: the rule is judged without such loss.
  const int64_t drops_before = UdpReceiveBufferDrops();
  std::this_thread::sleep_for(seconds(3));  // on purpose: pictures sent before the delay have passed
  nodrix->Request({{"cmd", "mark"}}, "marked");
  std::this_thread::sleep_for(seconds(3));  // on purpose: the latency before the cut
  const int64_t before = Int(Stats(*nodrix), "picture_latency_p50_ms");
  relay->Request({{"cmd", "cut"}, {"seconds", 2}}, "cut");
  ASSERT_TRUE(relay->WaitType("cut_over", seconds(5)));
  const json n0 = Stats(*nodrix);
  const json n1 = WaitStats(
      *nodrix, [&](const json& s) { return Int(s, "frames_in") >= Int(n0, "frames_in") + 30; }, seconds(15));
  ASSERT_GE(Int(n1, "frames_in"), Int(n0, "frames_in") + 30) << "no video after the cut";
  nodrix->Request({{"cmd", "mark"}}, "marked");
  std::this_thread::sleep_for(seconds(4));  // on purpose: the latency after the cut
  const json after = Stats(*nodrix);
  std::printf(
      "cut: picture latency p50 %lld ms before a 2 s cut, %lld ms after it; longest gap after %lld ms\n",
      static_cast<long long>(before), static_cast<long long>(Int(after, "picture_latency_p50_ms")),
      static_cast<long long>(Int(after, "max_gap_ms")));
  const int64_t drops = UdpReceiveBufferDrops() - drops_before;
  if (drops_before < 0 || drops == 0) {
    EXPECT_EQ(LogLinesWith("lost packets are being repaired"), 0u);
  } else {
    std::printf(
        "cut: the kernel dropped %lld datagrams for full receive buffers meanwhile: real loss, the "
        "repair line is not judged\n",
        static_cast<long long>(drops));
  }
  ASSERT_GT(before, 0) << "no stamped picture read before the cut";
  EXPECT_LE(Int(after, "picture_latency_p50_ms"), before + 100) << after.dump();
}

}  // namespace
}  // namespace interop
