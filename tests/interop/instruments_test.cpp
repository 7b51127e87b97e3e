// The instruments of the interoperability tests checked against each other, without nodrix: aiortc and
// headless Chromium decode each other's H.264 and echo each other's data; two aiortc ends meet through
// the testbed's coturn with relay candidates only; the UDP impairment relay in front of coturn loses,
// delays and cuts what crosses it. When a nodrix test fails, these say whether the instruments work.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interop_env.h"
#include "wait_until.h"

namespace interop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(InteropInstruments, AiortcAndChromiumDecodeEachOthersVideoAndEchoData) {
  auto chromium = StartChromium("chromium");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*chromium, *aiortc, LoopbackOnly);
  std::string why;
  ASSERT_TRUE(Connect(*chromium, {{"video", {{"width", 640}, {"height", 480}}}, {"channels", {"chat"}}},
                      *aiortc, {{"video", {{"width", 320}, {"height", 240}}}}, &why))
      << why;
  json c = WaitStats(
      *chromium, [](const json& s) { return Int(s, "frames_decoded") >= 30; }, seconds(20));
  json a = WaitStats(
      *aiortc, [](const json& s) { return Int(s, "frames_in") >= 30; }, seconds(20));
  EXPECT_GE(Int(c, "frames_decoded"), 30) << c.dump();
  EXPECT_EQ(Int(c, "width"), 320);
  EXPECT_EQ(Int(c, "height"), 240);
  EXPECT_EQ(c.value("codec_in", ""), "video/H264");
  EXPECT_EQ(c.value("codec_out", ""), "video/H264");
  EXPECT_GE(Int(a, "frames_in"), 30) << a.dump();
  EXPECT_EQ(Int(a, "width"), 640);
  EXPECT_EQ(Int(a, "height"), 480);
  ExpectEcho(*chromium, *aiortc, "from chromium");
  ExpectEcho(*aiortc, *chromium, "from aiortc");
}

// What the Chromium page reports reaches the test in the order it happened, however fast it happens:
// a state that changes twice within a few milliseconds ("connecting", then "connected") must not be
// read as still "connecting". A burst of data messages that arrive in order on an ordered channel is
// the report stream made fast on purpose.
TEST(InteropInstruments, ChromiumReportsWhatHappensInTheOrderItHappened) {
  auto chromium = StartChromium("chromium");
  auto aiortc = StartAiortc("aiortc");
  PeerLink link(*chromium, *aiortc, LoopbackOnly);
  std::string why;
  ASSERT_TRUE(Connect(*chromium, {{"channels", {"chat"}}}, *aiortc, json::object(), &why)) << why;
  ASSERT_TRUE(aiortc->WaitType("channel", seconds(20))) << "Chromium's channel did not open at aiortc";
  ExpectEcho(*aiortc, *chromium, "first");
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    aiortc->Send({{"cmd", "send"}, {"label", "chat"}, {"text", "burst " + std::to_string(i)}});
  }
  std::vector<std::string> texts;
  auto burst_reports = [&] {
    texts.clear();
    for (const std::string& line : chromium->Lines()) {
      const json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("type", "") == "data" && m.value("text", "").rfind("burst ", 0) == 0) {
        texts.push_back(m.value("text", ""));
      }
    }
    return texts.size() >= static_cast<size_t>(kBurst);
  };
  ASSERT_TRUE(testsupport::WaitUntil(burst_reports, seconds(30), milliseconds(100)))
      << "Chromium reported " << texts.size() << " of " << kBurst << " messages";
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(texts[i], "burst " + std::to_string(i)) << "report " << i;
}

class AiortcThroughCoturn : public ::testing::TestWithParam<const char*> {};

TEST_P(AiortcThroughCoturn, TwoEndsMeetWithRelayCandidatesOnly) {
  ASSERT_NE(TurnPort(), 0) << "the testbed runs no TURN server";
  auto a = StartAiortc("aiortc-a");
  auto b = StartAiortc("aiortc-b");
  PeerLink link(*a, *b);
  const json config = {{"video", {{"width", 320}, {"height", 240}}},
                       {"relay_only", true},
                       {"ice_servers", {TurnServer(0, GetParam())}},
                       {"channels", {"chat"}}};
  std::string why;
  ASSERT_TRUE(Connect(*a, config, *b, config, &why)) << why;
  auto [sa, sb] = WaitFramesIn(*a, *b, 30);
  for (const json* s : {&sa, &sb}) {
    EXPECT_GE(Int(*s, "frames_in"), 30) << s->dump();
    EXPECT_EQ((*s)["pair"].value("local", ""), "relay") << s->dump();
    EXPECT_EQ((*s)["pair"].value("remote", ""), "relay") << s->dump();
  }
  ExpectEcho(*a, *b, "through the relay");
}

INSTANTIATE_TEST_SUITE_P(InteropInstruments, AiortcThroughCoturn, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST(InteropInstruments, ImpairmentRelayInFrontOfCoturnLosesDelaysAndCuts) {
  ASSERT_NE(TurnPort(), 0) << "the testbed runs no TURN server";
  int port = 0;
  auto relay = StartImpairRelay(TurnPort(), &port);
  ASSERT_NE(port, 0);
  auto a = StartAiortc("aiortc-a");
  auto b = StartAiortc("aiortc-b");
  PeerLink link(*a, *b);
  const json config = {{"video", {{"width", 320}, {"height", 240}}},
                       {"relay_only", true},
                       {"ice_servers", {TurnServer(port)}},
                       {"channels", {"chat"}}};
  std::string why;
  ASSERT_TRUE(Connect(*a, config, *b, config, &why)) << why;
  ASSERT_GE(Int(WaitStats(
                    *b, [](const json& s) { return Int(s, "frames_in") >= 30; }, seconds(20)),
                "frames_in"),
            30);

  // Loss on the way into the relay: every packet between the ends crosses it once that way.
  relay->Request({{"cmd", "set"}, {"loss", 5}, {"dir", "up"}}, "set");
  json before = Stats(*b);
  std::this_thread::sleep_for(seconds(6));  // on purpose: the span measured under loss
  json r = *relay->Request({{"cmd", "stats"}}, "stats");
  json sa = Stats(*a), sb = Stats(*b);
  const double dropped = static_cast<double>(Int(r["up"], "dropped"));
  const double total = dropped + static_cast<double>(Int(r["up"], "forwarded"));
  EXPECT_GT(dropped / total, 0.02) << r.dump();
  EXPECT_LT(dropped / total, 0.09) << r.dump();
  EXPECT_GT(Int(sb, "nack_out") + Int(sa, "nack_out"), 0) << sa.dump() << sb.dump();
  EXPECT_GT(Int(sa, "rtx_out") + Int(sb, "rtx_out"), 0) << sa.dump() << sb.dump();
  EXPECT_GT(Int(sb, "frames_in"), Int(before, "frames_in") + 60) << "video stalled under 5 % loss";

  // Added delay: each echo crosses the relay's way in twice (there and back). The shortest of a few
  // echoes each: a single one on a busy two-core machine has come back 90 ms late.
  relay->Request({{"cmd", "set"}, {"loss", 0}, {"delay_ms", 0}, {"dir", "both"}}, "set");
  const milliseconds plain = ShortestEchoTime(*a, *b, "plain");
  relay->Request({{"cmd", "set"}, {"delay_ms", 200}, {"dir", "up"}}, "set");
  std::this_thread::sleep_for(milliseconds(500));  // on purpose: the path settles under the new delay
  const milliseconds delayed = ShortestEchoTime(*a, *b, "delayed");
  ASSERT_GE(plain.count(), 0);
  ASSERT_GE(delayed.count(), 0);
  EXPECT_GE(delayed - plain, milliseconds(350)) << plain.count() << " ms -> " << delayed.count() << " ms";
  relay->Request({{"cmd", "set"}, {"delay_ms", 0}, {"dir", "both"}}, "set");

  // A cut: nothing arrives while it lasts, video comes back after it.
  relay->Request({{"cmd", "cut"}, {"seconds", 3}}, "cut");
  // on purpose: frames in flight when the cut began land before the count; then a span inside the
  // cut in which none may arrive
  std::this_thread::sleep_for(milliseconds(1000));
  const int64_t in_cut = Int(Stats(*b), "frames_in");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_LE(Int(Stats(*b), "frames_in"), in_cut + 2) << "frames arrived during the cut";
  ASSERT_TRUE(relay->WaitType("cut_over", seconds(5)));
  json after = WaitStats(
      *b, [&](const json& s) { return Int(s, "frames_in") >= in_cut + 30; }, seconds(15));
  EXPECT_GE(Int(after, "frames_in"), in_cut + 30) << "video did not come back after the cut";
}

}  // namespace
}  // namespace interop
