// Which received RTP packets go on: those of announced sources and payload types; a new source takes
// a section over at once with the start of a key frame, otherwise only once the section's own sources
// went quiet and it sent steadily, and is then asked for a key frame; drops are counted and reported at
// most once per period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/rtp_admission.h"

namespace {

using nodrix::KeyFrameFormat;
using nodrix::RtpAdmission;
using Bytes = std::vector<uint8_t>;

// A far end sending video (ssrc 10, retransmissions from 11; H.264 96, rtx 97) and audio (ssrc 20, opus 111).
void Describe(RtpAdmission& a) {
  a.SetSections(
      {{"v", {10}, {96, 97}, {11}, {97}, {{96, KeyFrameFormat::kH264}}}, {"a", {20}, {111}, {}, {}, {}}});
}

// H.264 payloads: the first packet of a key frame as aiortc and browsers send it (SPS and PPS in one
// aggregation packet), and a packet in the middle of a picture that depends on earlier ones.
const Bytes kKeyFrameStart = {0x78, 0x00, 0x03, 0x67, 0x42, 0xe0, 0x00, 0x02, 0x68, 0xce};
const Bytes kSlice = {0x41, 0x9a, 0x00, 0x01};

RtpAdmission::Decision Admit(RtpAdmission& a, uint32_t ssrc, int pt, int64_t t, const Bytes& payload) {
  return a.Admit(ssrc, pt, t, payload.data(), payload.size());
}

TEST(RtpAdmission, TellsThePacketsThatStartAKeyFrame) {
  struct Case {
    const char* what;
    KeyFrameFormat format;
    Bytes payload;
    bool key;
  } const cases[] = {
      {"H.264 SPS", KeyFrameFormat::kH264, {0x67, 0x42, 0xe0}, true},
      {"H.264 PPS", KeyFrameFormat::kH264, {0x68, 0xce, 0x3c}, true},
      {"H.264 IDR slice", KeyFrameFormat::kH264, {0x65, 0x88, 0x84}, true},
      {"H.264 slice of a predicted picture", KeyFrameFormat::kH264, kSlice, false},
      {"H.264 SEI", KeyFrameFormat::kH264, {0x06, 0x05, 0x01}, false},
      {"STAP-A of SPS and PPS", KeyFrameFormat::kH264, kKeyFrameStart, true},
      {"STAP-A of an SEI, then an IDR slice",
       KeyFrameFormat::kH264,
       {0x78, 0, 2, 0x06, 0x05, 0, 2, 0x65, 0x88},
       true},
      {"STAP-A of two predicted slices",
       KeyFrameFormat::kH264,
       {0x78, 0, 2, 0x41, 0x9a, 0, 2, 0x41, 0x9b},
       false},
      {"STAP-A whose unit runs past the packet", KeyFrameFormat::kH264, {0x78, 0, 9, 0x67, 0x42}, false},
      {"FU-A, first fragment of an IDR slice", KeyFrameFormat::kH264, {0x7c, 0x85, 0x88}, true},
      {"FU-A, later fragment of an IDR slice", KeyFrameFormat::kH264, {0x7c, 0x05, 0x11}, false},
      {"FU-A, first fragment of a predicted slice", KeyFrameFormat::kH264, {0x7c, 0x81, 0x9a}, false},
      {"H.265 VPS", KeyFrameFormat::kH265, {0x40, 0x01, 0x0c}, true},
      {"H.265 IDR picture", KeyFrameFormat::kH265, {0x26, 0x01, 0xaf}, true},
      {"H.265 CRA picture", KeyFrameFormat::kH265, {0x2a, 0x01, 0xaf}, true},
      {"H.265 trailing picture", KeyFrameFormat::kH265, {0x02, 0x01, 0xd0}, false},
      {"H.265 aggregation of VPS and SPS",
       KeyFrameFormat::kH265,
       {0x60, 0x01, 0, 2, 0x40, 0x01, 0, 2, 0x42, 0x01},
       true},
      {"H.265 first fragment of an IDR picture", KeyFrameFormat::kH265, {0x62, 0x01, 0x93, 0xaf}, true},
      {"H.265 later fragment of an IDR picture", KeyFrameFormat::kH265, {0x62, 0x01, 0x13, 0xaf}, false},
      {"an SPS on a payload type of no video codec", KeyFrameFormat::kNone, {0x67, 0x42, 0xe0}, false},
      {"an empty payload", KeyFrameFormat::kH264, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodrix::StartsKeyFrame(c.format, c.payload.data(), c.payload.size()), c.key) << c.what;
  }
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
  // From then on the new one is the section's source, asked for a key frame with its next packet (the
  // picture it is in the middle of started with packets that were dropped); the old one is gone for
  // good, and the audio section (a payload type of its own) was never in question.
  const auto next = a.Admit(12, 96, took_over_at + 33);
  EXPECT_TRUE(next.pass);
  EXPECT_TRUE(next.request_key_frame);
  EXPECT_FALSE(a.Admit(12, 96, took_over_at + 34).request_key_frame);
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

// A sender that restarts on a new ssrc with a key frame (same section, same payload type) keeps that
// key frame: its first packet takes the section over, however recently the old source sent.
TEST(RtpAdmission, ANewSourceThatStartsAKeyFrameTakesOverAtOnce) {
  struct Case {
    const char* what;
    int64_t old_quiet_ms;  // since the old source's last packet
  } const cases[] = {{"right after the old source's last packet", 1}, {"while the old one still sends", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpAdmission a;
    Describe(a);
    EXPECT_TRUE(Admit(a, 10, 96, 1000, kSlice).pass);
    const auto first = Admit(a, 12, 96, 1000 + c.old_quiet_ms, kKeyFrameStart);
    EXPECT_TRUE(first.pass);
    EXPECT_TRUE(first.took_over);
    EXPECT_TRUE(first.at_key_frame);
    EXPECT_EQ(first.replaced, 10u);
    EXPECT_EQ(first.mid, "v");
    EXPECT_FALSE(first.request_key_frame);
    // The rest of its picture and the pictures after it go on; a key frame is asked for once.
    EXPECT_TRUE(Admit(a, 12, 96, 1002, kSlice).request_key_frame);
    EXPECT_TRUE(Admit(a, 12, 96, 1035, kSlice).pass);
    EXPECT_FALSE(Admit(a, 12, 96, 1036, kSlice).request_key_frame);
    EXPECT_FALSE(Admit(a, 10, 96, 1040, kSlice).pass) << "the old source came back";
    EXPECT_EQ(a.dropped(), 1u);
  }
}

// What may not take a section over with a key frame's start: a source on a payload type no section
// announced, on the audio section's payload type, or one that another source already replaced.
TEST(RtpAdmission, AKeyFrameStartTakesOverOnlyOnTheSectionsVideoPayloadTypes) {
  struct Case {
    const char* what;
    uint32_t ssrc;
    int pt;
  } const cases[] = {
      {"a payload type no section has", 12, 77},
      {"the audio section's payload type", 12, 111},
      {"the repair payload type", 12, 97},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpAdmission a;
    Describe(a);
    EXPECT_TRUE(Admit(a, 10, 96, 0, kSlice).pass);
    EXPECT_TRUE(Admit(a, 20, 111, 0, kSlice).pass);
    EXPECT_TRUE(Admit(a, 11, 97, 0, kSlice).pass);
    const auto d = Admit(a, c.ssrc, c.pt, 10, kKeyFrameStart);
    EXPECT_FALSE(d.took_over);
    EXPECT_FALSE(d.pass);
    EXPECT_TRUE(Admit(a, 10, 96, 20, kSlice).pass);
    EXPECT_TRUE(Admit(a, 20, 111, 20, kSlice).pass);
  }
  // A source replaced once stays replaced, key frame or not.
  RtpAdmission a;
  Describe(a);
  EXPECT_TRUE(Admit(a, 10, 96, 0, kSlice).pass);
  EXPECT_TRUE(Admit(a, 12, 96, 10, kKeyFrameStart).took_over);
  EXPECT_FALSE(Admit(a, 10, 96, 20, kKeyFrameStart).pass);
  EXPECT_TRUE(Admit(a, 12, 96, 30, kSlice).pass);
}

TEST(RtpAdmission, ASectionWithoutAnnouncedSourcesTakesTheFirstOneOfItsMediaAndOfItsRepair) {
  RtpAdmission a;
  a.SetSections({{"v", {}, {96, 97}, {}, {97}, {}}});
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
