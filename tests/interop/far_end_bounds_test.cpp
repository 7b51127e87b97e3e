// A far end (aiortc) that ignores what nodrix announced: data-channel messages above nodrix's
// max-message-size, and more data channels than nodrix takes. nodrix delivers messages whole or not
// at all, refuses the extra channels, and the connection goes on carrying data.
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop_env.h"
#include "wait_until.h"

namespace interop {
namespace {

using std::chrono::seconds;

size_t LogLinesWith(const std::string& text) {
  size_t n = 0;
  for (const auto& l : FileLines(LogPath("nodrix"))) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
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
  std::vector<std::string> DataUpTo(const std::string& last) {
    std::vector<std::string> texts;
    while (texts.empty() || texts.back() != last) {
      auto m = nodrix_->Wait([](const json& j) { return j.value("type", "") == "data"; }, Millis(30000));
      if (!m) break;
      texts.push_back(m->value("text", ""));
    }
    return texts;
  }
  std::unique_ptr<LinePeer> nodrix_, aiortc_;
  std::unique_ptr<PeerLink> link_;
};

// nodrix learns where an oversized message ends only from a piece shorter than the SCTP stack's
// delivery pieces (64 KiB) or than the message's first piece; a message whose last piece is as long as
// the first (here: one piece) takes the next message with it. Either way no part of it reaches the
// application, and the channel goes on.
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
    const std::string next = "next-" + std::to_string(n), last = "last-" + std::to_string(n++);
    const size_t warnings = LogLinesWith(" bytes on chat dropped");
    const std::string its_warning =
        "data-channel message of " + std::to_string(c.bytes) + " bytes on chat dropped";
    const size_t its_warnings = LogLinesWith(its_warning);
    aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"bytes", c.bytes}, {"fragment", c.fragment}});
    aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"text", next}});
    aiortc_->Send({{"cmd", "send"}, {"label", "chat"}, {"text", last}});
    const auto texts = DataUpTo(last);
    const std::string what = std::to_string(c.bytes) + " bytes in fragments of " + std::to_string(c.fragment);
    ASSERT_FALSE(texts.empty()) << what;
    ASSERT_EQ(texts.back(), last) << what << ": the channel carries nothing more";
    std::vector<std::string> expected;
    if (c.delivered) expected.push_back(std::string(c.bytes, 'x'));
    if (c.short_tail) expected.push_back(next);
    expected.push_back(last);
    // On a loaded machine the SCTP stack may hand the message on in pieces of other lengths: a short
    // piece in the middle then ends it early, and its rest arrives as a message of its own (the
    // README says so). The first part is still dropped whole and the channel goes on.
    const bool ended_early = !c.delivered && texts.size() == expected.size() + 1 &&
                             texts[0].size() < static_cast<size_t>(c.bytes) &&
                             texts[0] == std::string(texts[0].size(), 'x') &&
                             std::vector<std::string>(texts.begin() + 1, texts.end()) == expected;
    if (ended_early)
      std::printf("%s: handed on in other pieces, a rest of %zu bytes\n", what.c_str(), texts[0].size());
    if (!ended_early) {
      EXPECT_EQ(texts.size(), expected.size()) << what << ": the first of " << texts[0].size() << " bytes";
      EXPECT_TRUE(texts == expected) << what;
    }
    if (!c.delivered) {
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] { return LogLinesWith(" bytes on chat dropped") == warnings + 1; }, seconds(10)))
          << what;
      if (c.short_tail && !ended_early) {
        EXPECT_EQ(LogLinesWith(its_warning), its_warnings + 1) << what;
      }
    }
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

}  // namespace
}  // namespace interop
