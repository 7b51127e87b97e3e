// Which received RTP packets go on: those of announced sources and payload types; a new source takes
// a section over only once the section's own sources went quiet and it sent steadily; drops are
// counted and reported at most once per period.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/rtp_admission.h"

namespace {

using nodrix::RtpAdmission;

// A far end sending video (ssrc 10, retransmissions from 11; H.264 96, rtx 97) and audio (ssrc 20, opus 111).
void Describe(RtpAdmission& a) {
  a.SetSections({{"v", {10}, {96, 97}, {11}, {97}}, {"a", {20}, {111}, {}, {}}});
}

TEST(RtpAdmission, PassesAnnouncedSourcesAndDropsWhatNoDescriptionNamed) {
  struct Case {
    const char* what;
    uint32_t ssrc;
    int pt;
    bool pass;
  } const cases[] = {
      {"video", 10, 96, true},
      {"its retransmission stream", 11, 97, true},
      {"audio", 20, 111, true},
      {"an unknown source with the video payload type", 999, 96, false},
      {"an announced source with a payload type no section has", 10, 77, false},
      {"an unknown source with an unknown payload type", 999, 77, false},
  };
  for (const auto& c : cases) {
    RtpAdmission a;
    Describe(a);
    EXPECT_EQ(a.Admit(c.ssrc, c.pt, 1000).pass, c.pass) << c.what;
    EXPECT_EQ(a.dropped(), c.pass ? 0u : 1u) << c.what;
  }
}

TEST(RtpAdmission, NothingIsJudgedBeforeADescriptionAndEverythingWhenTheFarEndSendsNothing) {
  RtpAdmission none;
  EXPECT_TRUE(none.Admit(5, 96, 0).pass);
  RtpAdmission receive_only;
  receive_only.SetSections({});
  EXPECT_FALSE(receive_only.Admit(5, 96, 0).pass);
}

// The video source sends every 33 ms; a stranger sends meanwhile, as long and as steadily as it likes.
TEST(RtpAdmission, AStraySourceNeverTakesOverASectionWhoseSourceSends) {
  RtpAdmission a;
  Describe(a);
  for (int64_t t = 0; t < 3000; t += 33) {
    EXPECT_TRUE(a.Admit(10, 96, t).pass);
    EXPECT_FALSE(a.Admit(999, 96, t + 1).pass) << t;
  }
  EXPECT_TRUE(a.Admit(10, 96, 3000).pass);
}

TEST(RtpAdmission, ANewSourceTakesOverAQuietSectionOnceItSendsSteadily) {
  RtpAdmission a;
  Describe(a);
  EXPECT_TRUE(a.Admit(10, 96, 0).pass);
  // The sender restarts on ssrc 12 at 33 ms: dropped until the section has been quiet for kQuietMs and
  // the new source has sent for kSteadyMs.
  int64_t took_over_at = -1;
  for (int64_t t = 33; t < 2000 && took_over_at < 0; t += 33) {
    const auto d = a.Admit(12, 96, t);
    if (d.pass) {
      EXPECT_TRUE(d.took_over);
      EXPECT_EQ(d.mid, "v");
      took_over_at = t;
    }
  }
  EXPECT_GE(took_over_at, RtpAdmission::kQuietMs);
  EXPECT_LE(took_over_at, RtpAdmission::kQuietMs + 100);
  // From then on the new one is the section's source; the old one is gone for good, and the audio
  // section (a payload type of its own) was never in question.
  EXPECT_TRUE(a.Admit(12, 96, took_over_at + 33).pass);
  EXPECT_FALSE(a.Admit(10, 96, took_over_at + 34).pass);
  EXPECT_TRUE(a.Admit(20, 111, took_over_at + 35).pass);
  // The restarted sender's retransmissions come from a new source too: the first one is taken, the
  // old one is gone.
  EXPECT_FALSE(a.Admit(11, 97, took_over_at + 36).pass);
  EXPECT_TRUE(a.Admit(13, 97, took_over_at + 37).pass);
  // A new description keeps the sources that took over, and names the old ones again if it says so.
  Describe(a);
  EXPECT_TRUE(a.Admit(12, 96, took_over_at + 100).pass);
  EXPECT_TRUE(a.Admit(13, 97, took_over_at + 100).pass);
  EXPECT_TRUE(a.Admit(10, 96, took_over_at + 101).pass);
}

TEST(RtpAdmission, ASectionWithoutAnnouncedSourcesTakesTheFirstOneOfItsMediaAndOfItsRepair) {
  RtpAdmission a;
  a.SetSections({{"v", {}, {96, 97}, {}, {97}}});
  EXPECT_TRUE(a.Admit(7, 96, 0).pass);
  EXPECT_FALSE(a.Admit(8, 96, 10).pass);  // a second one while the first sends
  EXPECT_TRUE(a.Admit(9, 97, 20).pass);   // its retransmissions
  EXPECT_FALSE(a.Admit(5, 97, 30).pass);  // a second repair source
  EXPECT_TRUE(a.Admit(9, 97, 40).pass);
}

TEST(RtpAdmission, DropsAreReportedAtOnceThenAtMostOncePerPeriod) {
  RtpAdmission a;
  Describe(a);
  std::string line;
  EXPECT_FALSE(a.TakeReport(0, &line));
  a.Admit(999, 96, 0);
  ASSERT_TRUE(a.TakeReport(0, &line));
  EXPECT_NE(line.find("ssrc 999"), std::string::npos) << line;
  for (int i = 0; i < 100; ++i) a.Admit(999, 96, 10 + i);
  EXPECT_FALSE(a.TakeReport(RtpAdmission::kReportEveryMs - 1, &line));
  ASSERT_TRUE(a.TakeReport(RtpAdmission::kReportEveryMs, &line));
  EXPECT_NE(line.find("100 received RTP packets dropped"), std::string::npos) << line;
  EXPECT_NE(line.find("101 in all"), std::string::npos) << line;
  EXPECT_FALSE(a.TakeReport(3 * RtpAdmission::kReportEveryMs, &line));  // nothing new
}

}  // namespace
