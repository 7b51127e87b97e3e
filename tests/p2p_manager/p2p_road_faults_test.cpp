// The operator's peer-to-peer road (the library's exports, strova, nodrix) under network faults: the
// gateway simulator's connections reach the operator only through the testbed's coturn (relay-only
// policy), with the UDP impairment relay in front of it, so every packet between the two crosses the
// relay once. 200 ms added on the gateway's way shows in the latency figures the application gets; a
// 15 s cut takes the slot's state down, and after the cut the state and the frames come back.
#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "gateway_process.h"
#include "interop_env.h"
#include "p2p_manager_fixture.h"
#include "temp_dir.h"

namespace p2pmanagertest {
namespace {

class P2PRoadFaultsTest : public P2PManagerTest {
 protected:
  void SetUp() override {
    P2PManagerTest::SetUp();
    ASSERT_NE(interop::TurnPort(), 0) << "the testbed runs no TURN server";
    relay_ = interop::StartImpairRelay(interop::TurnPort(), &relay_port_);
    ASSERT_NE(relay_port_, 0) << "the impairment relay did not start";
    // The simulator takes the TURN credential from its environment, never from its command line.
    setenv("KELO_TURN_USER", testsupport::TestbedValue("KELO_TURN_USER").c_str(), 1);
    setenv("KELO_TURN_PASSWORD", interop::TurnPassword().c_str(), 1);
    const std::string clip = dir_.File("clip.mkv");
    ASSERT_TRUE(gwtest::MakeTestClip(clip, 4));
    sim_process_ = std::make_unique<gwtest::GatewayProcess>(
        url_, gwid_ + "-srv", gwid_ + "-srv", clip, dir_.path(),
        std::vector<std::string>{"--p2p", gwid_ + ":2", "--relay-turn",
                                 "127.0.0.1:" + std::to_string(relay_port_)});
    ASSERT_TRUE(sim_process_->WaitJoined());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const json state = sim_process_->control().Get("/p2p/state");
          size_t joined = 0;
          for (const json& r : state["rooms"]) joined += r.value("joined", false) ? 1 : 0;
          return joined == 2;
        },
        15s));
    Init();
    ASSERT_EQ(Connect({2}, {0}), 1);
    ASSERT_TRUE(WaitState(gwid_ + " 2 0 2", 30000)) << "slot 0 never connected through the relay";
    ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.latencies).size() >= 5; }, 20s)) << "no latency";
    // The media crosses the relay: the gateway's packets on the way in, the operator's on the way out.
    const json r = *relay_->Request({{"cmd", "stats"}}, "stats");
    ASSERT_GT(r["up"].value("forwarded", 0), 100) << r.dump();
    ASSERT_GT(r["down"].value("forwarded", 0), 10) << r.dump();
  }

  void TearDown() override {
    int slots[] = {0};
    KELO_disconnect(slots, 1);
    P2PManagerTest::TearDown();
    sim_process_.reset();
    relay_.reset();
  }

  json Impair(const json& settings) {
    json cmd = settings;
    cmd["cmd"] = "set";
    auto r = relay_->Request(cmd, "set");
    return r ? *r : json();
  }

  // The latency figures the application got during the next ms milliseconds.
  std::vector<int64_t> LatenciesDuring(int ms) {
    const int64_t from = SteadyMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // on purpose: the span measured
    std::vector<int64_t> out;
    for (const auto& l : heard_.Copy(heard_.latencies)) {
      if (l.first >= from) out.push_back(l.second);
    }
    return out;
  }

  // The middle figure: one frozen moment (a late key frame on a loaded machine) gives a few figures of
  // seconds that would carry a mean with them.
  static double Median(std::vector<int64_t> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]);
  }

  static int64_t Max(const std::vector<int64_t>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
  }

  size_t Frames() { return heard_.Copy(heard_.frames).size(); }

  testsupport::TempDir dir_;
  std::unique_ptr<interop::LinePeer> relay_;
  int relay_port_ = 0;
  std::unique_ptr<gwtest::GatewayProcess> sim_process_;
};

TEST_F(P2PRoadFaultsTest, AddedDelayOf200MsShowsInTheLatencyFigures) {
  const std::vector<int64_t> before = LatenciesDuring(3000);
  const double base = Median(before);
  const int64_t impaired_at = SteadyMs();
  // The gateway's way: its media and its data to the operator.
  const json set = Impair({{"delay_ms", 200}, {"dir", "up"}});
  ASSERT_EQ(set.value("/up/delay_ms"_json_pointer, 0), 200) << set.dump();
  // The span is measured once the delayed frames reach the application.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& l : heard_.Copy(heard_.latencies)) {
          if (l.first >= impaired_at && l.second >= base + 150) return true;
        }
        return false;
      },
      15s))
      << "the delay never showed in the latency figures";
  const std::vector<int64_t> after = LatenciesDuring(3000);
  Impair({{"delay_ms", 0}, {"dir", "both"}});
  std::printf(
      "road delay: median latency figure %.0f ms (%zu figures, at most %lld) -> %.0f ms (%zu figures, "
      "at most %lld)\n",
      base, before.size(), static_cast<long long>(Max(before)), Median(after), after.size(),
      static_cast<long long>(Max(after)));
  ASSERT_GE(before.size(), 3u);
  ASSERT_GE(after.size(), 3u);
  EXPECT_GE(Median(after), base + 150);
  EXPECT_LE(Median(after), base + 450);
}

TEST_F(P2PRoadFaultsTest, FifteenSecondCutTakesTheSlotDownAndItComesBack) {
  using Clock = std::chrono::steady_clock;
  const size_t states_before = heard_.Copy(heard_.states).size();
  const auto cut_start = Clock::now();
  relay_->Request({{"cmd", "cut"}, {"seconds", 15}}, "cut");
  const std::string up = gwid_ + " 2 0 2";
  auto state_since = [&](size_t from, const std::function<bool(const std::string&)>& pred) {
    const auto states = heard_.Copy(heard_.states);
    for (size_t i = from; i < states.size(); ++i) {
      if (pred(states[i])) return static_cast<int>(i);
    }
    return -1;
  };
  int down = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        down = state_since(states_before,
                           [&](const std::string& s) { return s.rfind(gwid_ + " 2 0 ", 0) == 0 && s != up; });
        return down >= 0;
      },
      15s))
      << "the slot stayed up through the cut";
  const auto down_at = Clock::now();
  const std::string down_state = heard_.Copy(heard_.states)[static_cast<size_t>(down)];
  ASSERT_TRUE(relay_->WaitType("cut_over", std::chrono::seconds(16)));
  const auto cut_end = Clock::now();
  const size_t frames_at_end = Frames();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return state_since(static_cast<size_t>(down) + 1, [&](const std::string& s) { return s == up; }) >= 0;
      },
      60s))
      << "the slot did not come back after the cut";
  const auto up_at = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Frames() >= frames_at_end + 30; }, 20s)) << "no frames after the cut";
  const auto frames_at = Clock::now();
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "road cut: slot state \"%s\" %lld ms after the cut began; up again %lld ms and frames %lld ms after it "
      "ended\n",
      down_state.c_str(), ms(down_at - cut_start), ms(up_at - cut_end), ms(frames_at - cut_end));
  EXPECT_LE(down_at - cut_start, std::chrono::seconds(10)) << "the cut was noticed late";
}

}  // namespace
}  // namespace p2pmanagertest
