// RTP that no description announced, from a far end that holds the session's SRTP keys (aiortc): a
// few packets of an unknown source or payload type are dropped and counted, and neither direction of
// video stops; a far end whose video sender goes on from a new ssrc without a new description keeps
// its track delivering frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interop_env.h"
#include "temp_dir.h"

namespace interop {
namespace {

using std::chrono::seconds;

// nodrix sends the clip to aiortc; aiortc sends its pattern back unless told to only receive.
struct AiortcBothWays {
  bool aiortc_sends = true;
  testsupport::TempDir dir;
  std::unique_ptr<LinePeer> nodrix = StartNodrix("nodrix");
  std::unique_ptr<LinePeer> aiortc = StartAiortc("aiortc");
  PeerLink link{*nodrix, *aiortc, LoopbackOnly};

  bool Connect(std::string* why) {
    const std::string clip = MakeClip(dir.path(), 320, 240, 3);
    if (clip.empty()) {
      *why = "no clip";
      return false;
    }
    json aiortc_config = {{"channels", {"chat"}}};
    if (aiortc_sends) aiortc_config["video"] = {{"width", 320}, {"height", 240}};
    if (!interop::Connect(*nodrix, {{"video", {{"source", "clip"}, {"clip", clip}}}, {"channels", {"chat"}}},
                          *aiortc, aiortc_config, why)) {
      return false;
    }
    const int64_t back = aiortc_sends ? 30 : 0;
    const json a = WaitStats(
        *aiortc, [](const json& s) { return Int(s, "frames_in") >= 30; }, seconds(30));
    const json n = WaitStats(
        *nodrix, [&](const json& s) { return Int(s, "frames_in") >= back; }, seconds(30));
    if (Int(n, "frames_in") < back || Int(a, "frames_in") < 30) {
      *why = "no video both ways: " + n.dump() + " / " + a.dump();
      return false;
    }
    return true;
  }

  // Both sides (aiortc, when it sends nothing) decode at least n more frames than in the reports given.
  void ExpectVideoGoesOn(const json& n0, const json& a0, int64_t n, const std::string& after) {
    const int64_t more = aiortc_sends ? n : 0;
    const json n1 = WaitStats(
        *nodrix, [&](const json& s) { return Int(s, "frames_in") >= Int(n0, "frames_in") + more; },
        seconds(15));
    const json a1 = WaitStats(
        *aiortc, [&](const json& s) { return Int(s, "frames_in") >= Int(a0, "frames_in") + n; }, seconds(15));
    EXPECT_GE(Int(n1, "frames_in"), Int(n0, "frames_in") + more)
        << "nodrix decodes no more after " << after << ": " << n1.dump();
    EXPECT_GE(Int(a1, "frames_in"), Int(a0, "frames_in") + n)
        << "aiortc decodes no more after " << after << ": " << a1.dump();
  }

  // Lines of nodrix's log that contain all of the texts.
  int LogLines(const std::vector<std::string>& texts) {
    int lines = 0;
    for (const std::string& l : FileLines(LogPath("nodrix"))) {
      bool all = true;
      for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
      lines += all ? 1 : 0;
    }
    return lines;
  }
};

class StrayRtp : public ::testing::TestWithParam<bool> {};

TEST_P(StrayRtp, PacketsOfAnUnannouncedSourceOrPayloadTypeAreDroppedAndVideoGoesOn) {
  AiortcBothWays peers;
  peers.aiortc_sends = GetParam();
  std::string why;
  ASSERT_TRUE(peers.Connect(&why)) << why;
  struct Case {
    const char* what;
    json cmd;
  };
  const Case cases[] = {
      {"one packet of the video payload type", {{"cmd", "stray"}, {"count", 1}}},
      {"five packets of the video payload type", {{"cmd", "stray"}, {"count", 5}}},
      {"five packets of a payload type no section has", {{"cmd", "stray"}, {"count", 5}, {"pt", 77}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json n0 = Stats(*peers.nodrix), a0 = Stats(*peers.aiortc);
    auto sent = peers.aiortc->Request(c.cmd, "stray_sent");
    ASSERT_TRUE(sent.has_value()) << "aiortc sent nothing: " << peers.aiortc->Errors().size() << " errors";
    peers.ExpectVideoGoesOn(n0, a0, 30, c.what);
    EXPECT_EQ(peers.nodrix->State(), "connected");
    EXPECT_EQ(peers.aiortc->State(), "connected");
    // The stray source never became a stream of its own.
    EXPECT_EQ(peers.LogLines({"receiving ssrc " + std::to_string(Int(*sent, "ssrc")) + " "}), 0);
  }
  for (const auto& [at, state] : peers.nodrix->States()) EXPECT_NE(state, "failed");
  // Counted, and said in the log: the first drop at once, the rest summed up in at most one line a
  // few seconds (the cases took less than a minute).
  const int lines = peers.LogLines({"received RTP packet", "dropped"});
  EXPECT_GE(lines, 1) << "no log line about the dropped packets";
  EXPECT_LE(lines, 7);
  ExpectEcho(*peers.aiortc, *peers.nodrix, "after the stray packets");
  EXPECT_TRUE(peers.nodrix->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(FarEnd, StrayRtp, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "AiortcSendsToo" : "AiortcOnlyReceives";
                         });

TEST(StrayRtpSender, AFarEndWhoseSenderRestartsOnANewSsrcKeepsItsTrackDelivering) {
  AiortcBothWays peers;
  std::string why;
  ASSERT_TRUE(peers.Connect(&why)) << why;
  // A stray burst first: it must not take the track over from the source that is sending.
  ASSERT_TRUE(peers.aiortc->Request({{"cmd", "stray"}, {"count", 20}}, "stray_sent").has_value());
  const json n0 = Stats(*peers.nodrix), a0 = Stats(*peers.aiortc);
  peers.ExpectVideoGoesOn(n0, a0, 30, "a stray burst");

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    peers.nodrix->Request({{"cmd", "mark"}}, "marked");
    const json n1 = Stats(*peers.nodrix), a1 = Stats(*peers.aiortc);
    auto restarted = peers.aiortc->Request({{"cmd", "restart_sender"}}, "sender_restarted");
    ASSERT_TRUE(restarted.has_value());
    peers.ExpectVideoGoesOn(n1, a1, 60, "the restart");
    const json n2 = Stats(*peers.nodrix), a2 = Stats(*peers.aiortc);
    std::printf(
        "restart %d: ssrc %lld -> %lld; nodrix's longest gap between decoded frames %lld ms; %lld PLI "
        "reached "
        "aiortc\n",
        restart, static_cast<long long>(Int(*restarted, "old_ssrc")),
        static_cast<long long>(Int(*restarted, "ssrc")), static_cast<long long>(Int(n2, "max_gap_ms")),
        static_cast<long long>(Int(a2, "pli_in") - Int(a1, "pli_in")));
    // Frames of the new source arrive within a second of the last ones of the old.
    EXPECT_LE(Int(n2, "max_gap_ms"), 1000) << n2.dump();
    EXPECT_EQ(peers.nodrix->State(), "connected");
  }
  EXPECT_TRUE(peers.nodrix->Errors().empty());
}

}  // namespace
}  // namespace interop
