// A far end (aiortc) that ignores what nodrix announced: data-channel messages above nodrix's
// max-message-size, and more data channels than nodrix takes. nodrix delivers messages whole or not
// at all, refuses the extra channels, and the connection goes on carrying data; a far end that goes on
// opening channels far beyond that is taken as hostile and its connection ended, at a bounded cost.
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "interop_env.h"
#include "sanitizer.h"
#include "wait_until.h"

namespace interop {
namespace {

using std::chrono::seconds;

// The sizes nodrix's "data-channel message of N bytes on chat dropped" warnings name, from the
// `skip`+1st on.
std::vector<size_t> DroppedSizes(size_t skip) {
  std::vector<size_t> sizes;
  const std::string head = "data-channel message of ";
  for (const auto& l : FileLines(LogPath("nodrix"))) {
    const size_t at = l.find(head);
    if (at == std::string::npos || l.find(" bytes on chat dropped") == std::string::npos) continue;
    if (skip) {
      --skip;
      continue;
    }
    sizes.push_back(std::stoul(l.substr(at + head.size())));
  }
  return sizes;
}

class FarEndBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    nodrix_ = StartNodrix("nodrix");
    aiortc_ = StartAiortc("aiortc");
    link_ = std::make_unique<PeerLink>(*nodrix_, *aiortc_, LoopbackOnly);
    std::string why;
    ASSERT_TRUE(Connect(*aiortc_, {{"channels", {"chat"}}, {"echo", false}}, *nodrix_,
                        {{"channels", {"chat"}}, {"echo", false}}, &why))
        << why;
    ASSERT_TRUE(aiortc_->Wait([](const json& m) { return m.value("type", "") == "channel"; }, seconds(20)));
  }
  // The data messages nodrix reports up to and including the one with text `last`.
  std::vector<std::string> DataUpTo(const std::string& last, int within_ms = 30000) {
    std::vector<std::string> texts;
    while (texts.empty() || texts.back() != last) {
      auto m = nodrix_->Wait([](const json& j) { return j.value("type", "") == "data"; }, Millis(within_ms));
      if (!m) break;
      texts.push_back(m->value("text", ""));
    }
    return texts;
  }
  // Short messages until two in a row arrive: whatever pieces of earlier messages the stack still
  // held have come and gone. False when the channel carries nothing.
  bool Settle(const std::string& tag) {
    int arrived = 0;
    for (int i = 0; i < 8 && arrived < 2; ++i) {
      const std::string text = "settle-" + tag + "-" + std::to_string(i);
      aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"text", text}});
      const auto texts = DataUpTo(text, 5000);
      arrived = !texts.empty() && texts.back() == text ? arrived + 1 : 0;
    }
    return arrived == 2;
  }
  std::unique_ptr<LinePeer> nodrix_, aiortc_;
  std::unique_ptr<PeerLink> link_;
};

// nodrix learns where an oversized message ends only from a piece shorter than the SCTP stack's
// delivery pieces (64 KiB) or than the message's first piece; a message whose last piece is as long as
// the first (here: one piece) takes the next message with it. Either way no part of it reaches the
// application, and the channel goes on.
//
// On a loaded machine the stack hands on pieces of other lengths, and may hand on the messages sent
// after an oversized one before its last piece: a short message then ends it early, and its rest is
// taken as a message of its own (the README says so). Whatever the stack does, nothing that reaches
// the application mixes two messages and the channel goes on; each case is tried again after such a
// round, and must come out as described within four rounds.
TEST_F(FarEndBounds, AMessageOverTheAnnouncedLimitIsDroppedWholeAndOneWithinItArrivesWhole) {
  const struct {
    int bytes, fragment;
    bool delivered;
    bool short_tail;  // its last piece is shorter than 64 KiB: the message after it is untouched
  } cases[] = {
      {65535, 1200, true, true},    // the announced limit
      {65535, 1285, true, true},    // the limit in fragments that add up to it exactly
      {70000, 1200, false, true},   // a piece of 66000 bytes and a tail
      {200000, 1200, false, true},  // three pieces and a tail
      {100000, 1024, false, true},  // pieces of exactly 64 KiB
      {200000, 1285, false, true},  // pieces of 66820 bytes, the last of 66360
      {131800, 1200, false, true},  // a piece of 66000 bytes, the last of 65800
      {66000, 1200, false, false},  // one piece of 66000 bytes
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.bytes) + " bytes in fragments of " + std::to_string(c.fragment);
    bool as_described = false;
    std::string rounds;
    for (int round = 0; round < 4 && !as_described; ++round) {
      const std::string tag = std::to_string(n++);
      ASSERT_TRUE(Settle(tag)) << what << ": the channel carries nothing more";
      const std::string next = "next-" + tag, last = "last-" + tag, end = "end-" + tag;
      const size_t warnings = LogLinesWith(" bytes on chat dropped");
      aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"bytes", c.bytes}, {"fragment", c.fragment}});
      for (const std::string& text : {next, last, end})
        aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"text", text}});
      auto texts = DataUpTo(end, 10000);
      const bool ended = !texts.empty() && texts.back() == end;
      if (ended) texts.pop_back();
      for (const auto& t : texts) {
        EXPECT_TRUE(t == next || t == last || t == std::string(t.size(), 'x'))
            << what << ": a message of " << t.size() << " bytes mixes two";
      }
      std::vector<std::string> expected;
      if (c.delivered) expected.push_back(std::string(c.bytes, 'x'));
      if (c.short_tail) expected.push_back(next);
      expected.push_back(last);
      as_described = ended && texts == expected;
      if (as_described && !c.delivered) {
        as_described = testsupport::WaitUntil([&] { return DroppedSizes(warnings).size() == 1; }, seconds(5));
        if (c.short_tail)
          as_described = as_described && DroppedSizes(warnings)[0] == static_cast<size_t>(c.bytes);
      }
      if (!as_described) {
        std::string shape = "round " + std::to_string(round) + ": arrived";
        for (const auto& t : texts) shape += " " + (t.size() > 16 ? std::to_string(t.size()) + " x" : t);
        shape += ended ? "" : " (no end)";
        shape += ", dropped";
        for (size_t b : DroppedSizes(warnings)) shape += " " + std::to_string(b);
        std::printf("%s: the stack handed it on otherwise, %s\n", what.c_str(), shape.c_str());
        rounds += shape + "; ";
      }
    }
    EXPECT_TRUE(as_described) << what << ": " << rounds;
  }
  EXPECT_TRUE(nodrix_->Errors().empty());
  EXPECT_EQ(nodrix_->State(), "connected");
}

TEST_F(FarEndBounds, ChannelsBeyondTheLimitAreRefusedAndTheOthersKeepWorking) {
  // With "chat": 16 channels of the far end, all taken; then 40 more, all refused.
  const long before = ProcessStatus(nodrix_->pid(), "VmRSS");
  aiortc_->Send({{"cmd", "open_channels"}, {"label", "taken"}, {"count", 15}});
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return LogLinesWith(" opened by the far end") >= 16; }, seconds(30)));
  const long taken = ProcessStatus(nodrix_->pid(), "VmRSS");
  aiortc_->Send({{"cmd", "open_channels"}, {"label", "extra"}, {"count", 40}});
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return LogLinesWith("of the far end refused") >= 40; }, seconds(30)));
  const long refused = ProcessStatus(nodrix_->pid(), "VmRSS");
  std::printf("nodrix resident memory: %ld KiB, %ld KiB with 15 more channels, %ld KiB after 40 refused\n",
              before, taken, refused);
  EXPECT_EQ(LogLinesWith("of the far end refused"), 40u);
  EXPECT_EQ(LogLinesWith(" opened by the far end"), 16u);
  aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"text", "still here"}});
  EXPECT_TRUE(WaitData(*nodrix_, "still here"));
  aiortc_->Send({{"cmd", "send"}, {"label", "taken-14"}, {"text", "on the last one taken"}});
  EXPECT_TRUE(WaitData(*nodrix_, "on the last one taken"));
  EXPECT_EQ(nodrix_->State(), "connected");
}

// A far end that goes on opening channels long past the limit: 1000 at once. nodrix takes it as
// hostile and ends the connection, and what the channels cost goes with it: some time later the process
// has few more threads and little more memory than before, and it is idle.
TEST_F(FarEndBounds, AFloodOfChannelsLeavesTheProcessWithBoundedThreadsMemoryAndCpu) {
  const pid_t pid = nodrix_->pid();
  const long threads_before = ProcessStatus(pid, "Threads"), rss_before = ProcessStatus(pid, "VmRSS");
  aiortc_->Send({{"cmd", "open_channels"}, {"label", "flood"}, {"count", 1000}});
  long peak_threads = threads_before;
  const auto until = std::chrono::steady_clock::now() + testsupport::Scaled(seconds(20));
  while (std::chrono::steady_clock::now() < until) {
    peak_threads = std::max(peak_threads, ProcessStatus(pid, "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double cpu_start = CpuSeconds(pid);
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds(5));
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  const double cores = (CpuSeconds(pid) - cpu_start) / window;
  const long threads = ProcessStatus(pid, "Threads"), rss = ProcessStatus(pid, "VmRSS");
  const size_t refused = LogLinesWith("of the far end refused");
  std::printf(
      "channel flood: threads %ld before, peak %ld, %ld after; resident memory %ld KiB before, %ld KiB "
      "after; %.3f cores over %.1f s; %zu refusals logged; nodrix %s\n",
      threads_before, peak_threads, threads, rss_before, rss, cores, window, refused,
      nodrix_->State().c_str());
  EXPECT_LE(threads - threads_before, 40);
  // AddressSanitizer keeps freed memory in quarantine: the resident figure then says nothing of what stays.
  if (!testsupport::UnderSanitizer()) {
    EXPECT_LE(rss - rss_before, 30 * 1024);
  }
  EXPECT_LT(cores, 0.3);
  // Ended as hostile: one ERROR says why, and the far end was told (its DTLS transport ended).
  EXPECT_EQ(nodrix_->State(), "failed");
  EXPECT_EQ(LogLinesWith(" Error "), 1u);
  EXPECT_EQ(LogLinesWith("taken as hostile, connection failed"), 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return AiortcEnded(*aiortc_); }, seconds(10)));
  const auto quit_start = std::chrono::steady_clock::now();
  nodrix_->Send({{"cmd", "quit"}});
  testsupport::WaitUntil([&] { return !nodrix_->alive(); }, seconds(10));
  std::printf("nodrix closed and ended in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - quit_start)
                                         .count()));
}

}  // namespace
}  // namespace interop
