// nodrix under network faults, made by the UDP impairment relay in front of the testbed's coturn: the
// far end (aiortc, relay-only) reaches coturn through the relay, so every packet between it and nodrix
// crosses the relay once, in one direction or the other. 5 % loss for 30 s: video keeps flowing with
// retransmissions and key-frame requests and never freezes for more than a second; 200 ms added delay:
// the round-trip and latency figures rise by it; a 15 s cut: the state goes down, comes back after the
// cut and media resumes. Figures are printed for the record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "interop_env.h"

namespace interop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// nodrix (host candidates) and an aiortc far end that reaches coturn through the impairment relay only.
struct FaultPath {
  std::unique_ptr<LinePeer> relay, nodrix, aiortc;
  std::unique_ptr<PeerLink> link;
  int relay_port = 0;

  // Starts the three programs and connects the ends; false with the reason in *why.
  bool Connect(const json& nodrix_config, std::string* why) {
    if (TurnPort() == 0) {
      *why = "the testbed runs no TURN server";
      return false;
    }
    relay = StartImpairRelay(TurnPort(), &relay_port);
    if (relay_port == 0) {
      *why = "the impairment relay did not start";
      return false;
    }
    nodrix = StartNodrix("nodrix");
    aiortc = StartAiortc("aiortc");
    link = std::make_unique<PeerLink>(*nodrix, *aiortc, LoopbackOnly);
    const json aiortc_config = {{"video", {{"width", 640}, {"height", 480}}},
                                {"relay_only", true},
                                {"ice_servers", {TurnServer(relay_port)}},
                                {"channels", {"chat"}}};
    if (!interop::Connect(*nodrix, nodrix_config, *aiortc, aiortc_config, why)) return false;
    auto [n, a] = WaitFramesIn(*nodrix, *aiortc, 30);
    if (Int(n, "frames_in") < 30 || Int(a, "frames_in") < 30) {
      *why = "no video before the fault: " + n.dump() + " / " + a.dump();
      return false;
    }
    return true;
  }

  json Impair(const json& settings) {
    json cmd = settings;
    cmd["cmd"] = "set";
    auto r = relay->Request(cmd, "set");
    return r ? *r : json();
  }

  ~FaultPath() {
    link.reset();  // before the peers it links
  }
};

const json kNodrixSends = {{"video", {{"source", "raw"}, {"width", 640}, {"height", 480}, {"kbps", 1000}}},
                           {"channels", {"chat"}}};

// Sum of one field over nodrix's track records.
int64_t TrackSum(const json& stats, const char* key) {
  int64_t sum = 0;
  if (stats.contains("tracks") && stats["tracks"].is_array()) {
    for (const json& t : stats["tracks"]) sum += Int(t, key);
  }
  return sum;
}

// The round-trip time nodrix reports for its transport (ms), or -1.
double TransportRtt(const json& stats) {
  if (!stats.contains("transport") || !stats["transport"].is_array() || stats["transport"].empty()) return -1;
  return stats["transport"][0].value("rtt_ms", -1.0);
}

TEST(NodrixNetworkFaults, FivePercentLossFor30SecondsKeepsVideoFlowing) {
  SKIP_UNLESS_NODRIX_SPEAKS_SDP();
  FaultPath path;
  std::string why;
  ASSERT_TRUE(path.Connect(kNodrixSends, &why)) << why;
  path.Impair({{"loss", 5}, {"dir", "both"}});
  const json n0 = Stats(*path.nodrix), a0 = Stats(*path.aiortc);
  path.nodrix->Request({{"cmd", "mark"}}, "marked");
  path.aiortc->Request({{"cmd", "mark"}}, "marked");
  std::this_thread::sleep_for(seconds(30));
  const json n1 = Stats(*path.nodrix), a1 = Stats(*path.aiortc);
  const json r = *path.relay->Request({{"cmd", "stats"}}, "stats");
  path.Impair({{"loss", 0}, {"dir", "both"}});

  const int64_t sent_by_aiortc = Int(a1, "frames_out") - Int(a0, "frames_out");
  const int64_t decoded_by_nodrix = Int(n1, "frames_in") - Int(n0, "frames_in");
  const int64_t sent_by_nodrix = Int(n1, "frames_out") - Int(n0, "frames_out");
  const int64_t decoded_by_aiortc = Int(a1, "frames_in") - Int(a0, "frames_in");
  std::printf("loss: relay dropped %lld of %lld up, %lld of %lld down\n",
              static_cast<long long>(Int(r["up"], "dropped")),
              static_cast<long long>(Int(r["up"], "dropped") + Int(r["up"], "forwarded")),
              static_cast<long long>(Int(r["down"], "dropped")),
              static_cast<long long>(Int(r["down"], "dropped") + Int(r["down"], "forwarded")));
  std::printf("loss: nodrix decoded %lld of %lld frames, longest gap %lld ms; aiortc decoded %lld of %lld, "
              "longest gap %lld ms\n",
              static_cast<long long>(decoded_by_nodrix), static_cast<long long>(sent_by_aiortc),
              static_cast<long long>(Int(n1, "max_gap_ms")), static_cast<long long>(decoded_by_aiortc),
              static_cast<long long>(sent_by_nodrix), static_cast<long long>(Int(a1, "max_gap_ms")));
  std::printf("loss: NACKs nodrix->aiortc %lld (aiortc retransmitted %lld), aiortc->nodrix %lld; key-frame "
              "requests nodrix->aiortc %lld, aiortc->nodrix %lld; nodrix track NACK count %lld\n",
              static_cast<long long>(Int(a1, "nack_in") - Int(a0, "nack_in")),
              static_cast<long long>(Int(a1, "rtx_out") - Int(a0, "rtx_out")),
              static_cast<long long>(Int(a1, "nack_out") - Int(a0, "nack_out")),
              static_cast<long long>(Int(a1, "pli_in") - Int(a0, "pli_in")),
              static_cast<long long>(Int(n1, "pli_in") - Int(n0, "pli_in")),
              static_cast<long long>(TrackSum(n1, "nack")));

  EXPECT_GT(Int(r["up"], "dropped"), 0);
  EXPECT_GT(Int(r["down"], "dropped"), 0);
  // nodrix's receiving side: nothing freezes for more than a second, and nearly every frame arrives.
  EXPECT_LE(Int(n1, "max_gap_ms"), 1000) << n1.dump();
  EXPECT_GE(decoded_by_nodrix, sent_by_aiortc * 85 / 100) << n1.dump();
  // Lost packets were asked for again and retransmitted, both ways.
  EXPECT_GT(Int(a1, "nack_in") - Int(a0, "nack_in"), 0) << "nodrix sent no NACK: " << a1.dump();
  EXPECT_GT(Int(a1, "rtx_out") - Int(a0, "rtx_out"), 0) << a1.dump();
  EXPECT_GT(Int(a1, "nack_out") - Int(a0, "nack_out"), 0) << a1.dump();
  // Key frames were requested where retransmission could not repair a frame.
  EXPECT_GT(Int(a1, "pli_in") - Int(a0, "pli_in") + Int(n1, "pli_in") - Int(n0, "pli_in"), 0)
      << n1.dump() << a1.dump();
  // nodrix's own video kept flowing to aiortc.
  EXPECT_GE(decoded_by_aiortc, sent_by_nodrix * 80 / 100) << a1.dump();
}

TEST(NodrixNetworkFaults, AddedDelayOf200MsShowsInTheRoundTripAndLatencyFigures) {
  SKIP_UNLESS_NODRIX_SPEAKS_SDP();
  FaultPath path;
  std::string why;
  ASSERT_TRUE(path.Connect(kNodrixSends, &why)) << why;
  // Round trip through the relay without delay, then with 200 ms towards aiortc.
  const json base = WaitStats(*path.nodrix, [](const json& s) { return TransportRtt(s) > 0; }, seconds(10));
  const double rtt0 = TransportRtt(base);
  const milliseconds echo0 = EchoTime(*path.nodrix, *path.aiortc, "before");
  path.Impair({{"delay_ms", 200}, {"dir", "down"}});
  std::this_thread::sleep_for(seconds(6));  // RTCP reports every few seconds carry the new figure
  const json delayed = WaitStats(*path.nodrix, [&](const json& s) { return TransportRtt(s) >= rtt0 + 150; },
                                 seconds(15));
  const double rtt1 = TransportRtt(delayed);
  const milliseconds echo1 = EchoTime(*path.nodrix, *path.aiortc, "after");
  std::printf("delay: transport RTT %.1f ms -> %.1f ms; data echo %lld ms -> %lld ms\n", rtt0, rtt1,
              static_cast<long long>(echo0.count()), static_cast<long long>(echo1.count()));
  ASSERT_GT(rtt0, 0) << "nodrix reports no round-trip time: " << base.dump();
  EXPECT_GE(rtt1, rtt0 + 150) << delayed.dump();
  EXPECT_LE(rtt1, rtt0 + 400) << delayed.dump();
  EXPECT_GE(echo1 - echo0, milliseconds(150));
  // Video still flows, later by the delay.
  const int64_t before = Int(delayed, "frames_in");
  json later = WaitStats(*path.nodrix, [&](const json& s) { return Int(s, "frames_in") >= before + 30; },
                         seconds(10));
  EXPECT_GE(Int(later, "frames_in"), before + 30);
}

TEST(NodrixNetworkFaults, FifteenSecondCutTakesTheStateDownAndMediaComesBack) {
  SKIP_UNLESS_NODRIX_SPEAKS_SDP();
  FaultPath path;
  std::string why;
  ASSERT_TRUE(path.Connect(kNodrixSends, &why)) << why;
  const auto cut_start = std::chrono::steady_clock::now();
  path.relay->Request({{"cmd", "cut"}, {"seconds", 15}}, "cut");
  const json n_cut = Stats(*path.nodrix);

  // Down within the cut.
  ASSERT_TRUE(path.nodrix->Wait(
      [](const json& m) {
        const std::string s = m.value("state", "");
        return m.value("type", "") == "state" && (s == "disconnected" || s == "failed");
      },
      seconds(15)))
      << "nodrix stayed " << path.nodrix->State() << " through the cut";
  const auto down_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(path.relay->WaitType("cut_over", seconds(16)));
  const auto cut_end = std::chrono::steady_clock::now();
  ASSERT_TRUE(path.nodrix->WaitState("connected", seconds(30))) << "nodrix stayed " << path.nodrix->State();
  const auto up_at = std::chrono::steady_clock::now();
  json after = WaitStats(*path.nodrix, [&](const json& s) { return Int(s, "frames_in") >= Int(n_cut, "frames_in") + 60; },
                         seconds(20));
  const auto media_at = std::chrono::steady_clock::now();
  json a_after = WaitStats(*path.aiortc, [](const json&) { return true; }, seconds(1));
  auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count()); };
  std::printf("cut: nodrix down %lld ms after the cut began; up again %lld ms and media %lld ms after it ended\n",
              ms(down_at - cut_start), ms(up_at - cut_end), ms(media_at - cut_end));
  EXPECT_LE(down_at - cut_start, seconds(10)) << "the cut was noticed late";
  EXPECT_GE(Int(after, "frames_in"), Int(n_cut, "frames_in") + 60) << "nodrix receives no video after the cut";
  json a2 = WaitStats(*path.aiortc, [&](const json& s) { return Int(s, "frames_in") >= Int(a_after, "frames_in") + 30; },
                      seconds(10));
  EXPECT_GE(Int(a2, "frames_in"), Int(a_after, "frames_in") + 30) << "aiortc receives no video after the cut";
  ExpectEcho(*path.nodrix, *path.aiortc, "after the cut");
}

}  // namespace
}  // namespace interop
