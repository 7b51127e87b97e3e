// Which received RTP packets go on: those of announced sources and payload types; a new source takes
// a section over only once the section's own sources went quiet, with a whole key frame it sent (held
// until then and handed back in order) or else once it sent steadily, and is then asked for a key
// frame; what sources that may yet take over hold is bounded; drops are counted and reported at most
// once per period.
#include <gtest/gtest.h>

#include <memory>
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

// A source's packets as admission sees them, numbered in sequence; each packet admission holds is a
// handle to its number, and `live` counts the handles not let go of yet. Each is judged as the receive
// path judges it: by its header alone first (no payload given), then with its payload when that is needed.
struct Sender {
  uint32_t ssrc;
  int pt = 96;
  uint16_t sequence = 1000;
  std::shared_ptr<int> live = std::make_shared<int>(0);

  RtpAdmission::Decision Send(RtpAdmission& a, int64_t t, const Bytes& payload, bool marker = false) {
    RtpAdmission::Packet p;
    p.ssrc = ssrc;
    p.payload_type = pt;
    p.sequence = sequence;
    p.marker = marker;
    p.payload = payload.data();
    p.payload_size = payload.size();
    p.size = 12 + payload.size();
    const int number = sequence++;
    RtpAdmission::Packet header = p;
    header.payload = nullptr;
    header.payload_size = 0;
    RtpAdmission::Decision d;
    if (a.AdmitByHeader(header, t, &d)) return d;
    return a.Admit(p, t, [this, number] {
      ++*live;
      auto counter = live;
      return RtpAdmission::HeldPacket(new int(number), [counter](void* held) {
        --*counter;
        delete static_cast<int*>(held);
      });
    });
  }
  // An H.264 key frame of three packets: SPS and PPS aggregated, an IDR slice in two fragments, the
  // last with the marker bit; the last decision. `skip`: the packet (0..2) that never comes.
  RtpAdmission::Decision KeyFrame(RtpAdmission& a, int64_t t, int skip = -1);
};

const Bytes kIdrFirst = {0x7c, 0x85, 0x88, 0x84};
const Bytes kIdrLast = {0x7c, 0x45, 0x11, 0x22};

RtpAdmission::Decision Sender::KeyFrame(RtpAdmission& a, int64_t t, int skip) {
  RtpAdmission::Decision d;
  const Bytes* parts[] = {&kKeyFrameStart, &kIdrFirst, &kIdrLast};
  for (int i = 0; i < 3; ++i) {
    if (i == skip) {
      ++sequence;
      continue;
    }
    d = Send(a, t, *parts[i], i == 2);
  }
  return d;
}

// The packet numbers of a release, in order.
std::vector<int> Numbers(const RtpAdmission::Decision& d) {
  std::vector<int> numbers;
  for (const auto& held : d.release) numbers.push_back(*static_cast<int*>(held.get()));
  return numbers;
}

RtpAdmission::Decision Admit(RtpAdmission& a, uint32_t ssrc, int pt, int64_t t, const Bytes& payload) {
  return Sender{ssrc, pt}.Send(a, t, payload);
}

// The parts of a key frame a payload carries (a decoder starts from a picture only with all of them);
// one that carries any starts a key frame.
TEST(RtpAdmission, TellsThePacketsThatStartAKeyFrameAndThePartsTheyCarry) {
  const unsigned kKey = nodrix::kKeyPicture, kSeq = nodrix::kSequenceParameters,
                 kPic = nodrix::kPictureParameters, kVps = nodrix::kVideoParameters;
  struct Case {
    const char* what;
    KeyFrameFormat format;
    Bytes payload;
    unsigned parts;
  } const cases[] = {
      {"H.264 SPS", KeyFrameFormat::kH264, {0x67, 0x42, 0xe0}, kSeq},
      {"H.264 PPS", KeyFrameFormat::kH264, {0x68, 0xce, 0x3c}, kPic},
      {"H.264 IDR slice", KeyFrameFormat::kH264, {0x65, 0x88, 0x84}, kKey},
      {"H.264 slice of a predicted picture", KeyFrameFormat::kH264, kSlice, 0},
      {"H.264 SEI", KeyFrameFormat::kH264, {0x06, 0x05, 0x01}, 0},
      {"STAP-A of SPS and PPS", KeyFrameFormat::kH264, kKeyFrameStart, kSeq | kPic},
      {"STAP-A of an SEI, then an IDR slice",
       KeyFrameFormat::kH264,
       {0x78, 0, 2, 0x06, 0x05, 0, 2, 0x65, 0x88},
       kKey},
      {"STAP-A of two predicted slices",
       KeyFrameFormat::kH264,
       {0x78, 0, 2, 0x41, 0x9a, 0, 2, 0x41, 0x9b},
       0},
      {"STAP-A whose unit runs past the packet", KeyFrameFormat::kH264, {0x78, 0, 9, 0x67, 0x42}, 0},
      {"FU-A, first fragment of an IDR slice", KeyFrameFormat::kH264, {0x7c, 0x85, 0x88}, kKey},
      {"FU-A, later fragment of an IDR slice", KeyFrameFormat::kH264, {0x7c, 0x05, 0x11}, 0},
      {"FU-A, first fragment of a predicted slice", KeyFrameFormat::kH264, {0x7c, 0x81, 0x9a}, 0},
      {"H.265 VPS", KeyFrameFormat::kH265, {0x40, 0x01, 0x0c}, kVps},
      {"H.265 IDR picture", KeyFrameFormat::kH265, {0x26, 0x01, 0xaf}, kKey},
      {"H.265 CRA picture", KeyFrameFormat::kH265, {0x2a, 0x01, 0xaf}, kKey},
      {"H.265 trailing picture", KeyFrameFormat::kH265, {0x02, 0x01, 0xd0}, 0},
      {"H.265 aggregation of VPS and SPS",
       KeyFrameFormat::kH265,
       {0x60, 0x01, 0, 2, 0x40, 0x01, 0, 2, 0x42, 0x01},
       kVps | kSeq},
      {"H.265 first fragment of an IDR picture", KeyFrameFormat::kH265, {0x62, 0x01, 0x93, 0xaf}, kKey},
      {"H.265 later fragment of an IDR picture", KeyFrameFormat::kH265, {0x62, 0x01, 0x13, 0xaf}, 0},
      {"an SPS on a payload type of no video codec", KeyFrameFormat::kNone, {0x67, 0x42, 0xe0}, 0},
      {"an empty payload", KeyFrameFormat::kH264, {}, 0},
      {"H.265 PPS", KeyFrameFormat::kH265, {0x44, 0x01, 0xc1}, kPic},
      {"FU-A, last fragment of an IDR slice", KeyFrameFormat::kH264, kIdrLast, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodrix::KeyFrameParts(c.format, c.payload.data(), c.payload.size()), c.parts) << c.what;
    EXPECT_EQ(nodrix::StartsKeyFrame(c.format, c.payload.data(), c.payload.size()), c.parts != 0) << c.what;
  }
  EXPECT_NE(nodrix::WholeKeyFrame(KeyFrameFormat::kH265), nodrix::WholeKeyFrame(KeyFrameFormat::kH264));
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

// The receive path reads a packet's payload only when its header does not decide it: for a source no
// section has that sends a payload type a section's media may take over with. Everything else is judged
// by the header, as Admit judges it with the payload.
TEST(RtpAdmission, TheHeaderDecidesEveryPacketButThoseOfASourceThatMayTakeOver) {
  struct Case {
    const char* what;
    uint32_t ssrc;
    int pt;
    bool decided;
    bool pass;
  } const cases[] = {
      {"video", 10, 96, true, true},
      {"its retransmission stream", 11, 97, true, true},
      {"audio", 20, 111, true, true},
      {"an announced source with a payload type no section has", 10, 77, true, false},
      {"an unknown source with an unknown payload type", 999, 77, true, false},
      {"an unknown source with the video payload type", 999, 96, false, false},
      {"an unknown source with the audio payload type", 999, 111, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpAdmission a;
    Describe(a);
    RtpAdmission::Packet header;
    header.ssrc = c.ssrc;
    header.payload_type = c.pt;
    RtpAdmission::Decision d;
    EXPECT_EQ(a.AdmitByHeader(header, 1000, &d), c.decided);
    EXPECT_EQ(d.pass, !c.decided || c.pass);                 // undecided: untouched
    EXPECT_EQ(a.dropped(), c.decided && !c.pass ? 1u : 0u);  // an undecided packet is not counted yet
    EXPECT_EQ(a.Admit(header, 1000).pass, c.pass);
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

// The flowing source (ssrc 10) sends every 33 ms. Strangers send beside it: the start of a key frame
// (parameter sets, the first fragment of an IDR picture) from source after source, or one whole key
// frame after the other. None of them replaces the source that sends, and none is asked for a key frame.
TEST(RtpAdmission, NoStrangerTakesOverASectionWhoseSourceSendsNotEvenWithAWholeKeyFrame) {
  struct Case {
    const char* what;
    bool whole;
  } const cases[] = {{"key-frame starts from ever new sources", false}, {"whole key frames", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpAdmission a;
    Describe(a);
    Sender flowing{10};
    Sender whole{12};
    for (int64_t t = 0; t < 3000; t += 33) {
      EXPECT_TRUE(flowing.Send(a, t, kSlice).pass) << t;
      for (uint32_t k = 0; k < 10; ++k) {
        Sender stray{static_cast<uint32_t>(1000 + t / 33 * 10 + k)};
        const auto d = c.whole ? whole.KeyFrame(a, t + 1)
                               : (stray.Send(a, t + 1, kKeyFrameStart), stray.Send(a, t + 1, kIdrFirst));
        EXPECT_FALSE(d.pass);
        EXPECT_FALSE(d.took_over);
        EXPECT_TRUE(d.release.empty());
        EXPECT_FALSE(d.request_key_frame);
      }
    }
    const auto d = flowing.Send(a, 3000, kSlice);
    EXPECT_TRUE(d.pass);
    EXPECT_FALSE(d.request_key_frame);
  }
}

// The sender restarts on ssrc 12 with a key frame right after the old source's last packet (t = 1000):
// the key frame and what follows it are held until the old source has been quiet for kQuietMs, then
// go on in order ahead of the packet that took over, and the new source is asked for a key frame. A key
// frame with a packet missing, or one without its parameter sets, is no picture to start from: the
// source then takes over as any other that sends steadily, with nothing held.
TEST(RtpAdmission, AWholeKeyFrameOfANewSourceTakesOverOnceTheOldWentQuietAndGoesOnFirst) {
  struct Case {
    const char* what;
    int skip;            // the key-frame packet that never came
    const Bytes* first;  // what the key frame begins with
    bool kept;           // the key frame goes on at the takeover
  } const cases[] = {
      {"a whole key frame", -1, &kKeyFrameStart, true},
      {"its second packet missing", 1, &kKeyFrameStart, false},
      {"its last packet missing", 2, &kKeyFrameStart, false},
      {"no parameter sets", -1, &kIdrFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RtpAdmission a;
    Describe(a);
    Sender old{10}, restarted{12};
    EXPECT_TRUE(old.Send(a, 1000, kSlice).pass);
    const uint16_t first = restarted.sequence;
    RtpAdmission::Decision d;
    for (int i = 0; i < 3; ++i) {
      if (i == c.skip) {
        ++restarted.sequence;
        continue;
      }
      const Bytes* payload = i == 0 ? c.first : i == 1 ? &kIdrFirst : &kIdrLast;
      d = restarted.Send(a, 1001, *payload, i == 2);
      EXPECT_FALSE(d.pass);
      EXPECT_FALSE(d.took_over);
    }
    // Its next pictures, every 33 ms, until one takes over.
    int64_t t = 1001;
    while (!d.took_over && t < 2000) {
      t += 33;
      d = restarted.Send(a, t, kSlice, true);
    }
    ASSERT_TRUE(d.took_over);
    EXPECT_GE(t - 1000, RtpAdmission::kQuietMs);
    EXPECT_LE(t - 1000, RtpAdmission::kQuietMs + 33);
    EXPECT_EQ(d.replaced, 10u);
    EXPECT_EQ(d.mid, "v");
    EXPECT_EQ(d.at_key_frame, c.kept);
    if (c.kept) {
      // Every packet from the key frame's first on, this one last, in order.
      std::vector<int> expected;
      for (uint16_t n = first; n != restarted.sequence; ++n) expected.push_back(n);
      EXPECT_EQ(Numbers(d), expected);
      EXPECT_FALSE(d.pass);
    } else {
      EXPECT_TRUE(d.release.empty());
      EXPECT_TRUE(d.pass);
    }
    EXPECT_EQ(*restarted.live, c.kept ? static_cast<int>(d.release.size()) : 0);
    d = {};
    EXPECT_EQ(*restarted.live, 0);
    EXPECT_TRUE(restarted.Send(a, t + 33, kSlice).request_key_frame);
    EXPECT_TRUE(restarted.Send(a, t + 66, kSlice).pass);
    EXPECT_FALSE(old.Send(a, t + 70, kSlice).pass) << "the old source came back";
  }
}

// Takeovers of a section are kTakeoverEveryMs apart: a second restart right after the first waits.
TEST(RtpAdmission, TakeoversOfASectionAreSpaced) {
  RtpAdmission a;
  Describe(a);
  Sender first{12}, second{14};
  EXPECT_TRUE(first.KeyFrame(a, 0).took_over);  // the section never sent: quiet
  EXPECT_TRUE(first.Send(a, 1, kSlice).pass);
  int64_t t = 1;
  RtpAdmission::Decision d;
  while (!d.took_over && t < 3000) {
    t += 33;
    d = t < 100 ? second.KeyFrame(a, t) : second.Send(a, t, kSlice, true);
  }
  ASSERT_TRUE(d.took_over);
  EXPECT_GE(t, RtpAdmission::kTakeoverEveryMs);
  EXPECT_TRUE(d.at_key_frame);
}

// Strangers that start key frames from thousands of sources: what they hold is bounded by the table of
// candidates (the one heard from longest ago makes way and lets go of its packets), and a source that
// holds a whole key frame beside a source that sends holds at most kMaxHeldPackets. A restart amid
// them still takes over with its key frame.
TEST(RtpAdmission, WhatNewSourcesHoldIsBounded) {
  RtpAdmission a;
  Describe(a);
  Sender flowing{10};
  auto strays_live = std::make_shared<int>(0);
  int64_t t = 0;
  for (uint32_t k = 0; k < 5000; ++k, ++t) {
    if (k % 33 == 0) {
      EXPECT_TRUE(flowing.Send(a, t, kSlice).pass);
    }
    Sender stray{100000 + k};
    stray.live = strays_live;
    stray.Send(a, t, kKeyFrameStart);
    stray.Send(a, t, kIdrFirst);
    EXPECT_LE(*strays_live, static_cast<int>(2 * RtpAdmission::kMaxCandidates)) << k;
  }
  EXPECT_GT(*strays_live, 0);
  Sender whole{12};
  whole.KeyFrame(a, t);
  for (size_t i = 0; i < 2 * RtpAdmission::kMaxHeldPackets; ++i, ++t) {
    if (i % 33 == 0) {
      EXPECT_TRUE(flowing.Send(a, t, kSlice).pass);
    }
    whole.Send(a, t, kSlice);
    EXPECT_LE(*whole.live, static_cast<int>(RtpAdmission::kMaxHeldPackets));
  }
  // The sender restarts on ssrc 14 with a key frame, and the flowing source stops; strangers go on, more
  // of them between two of its pictures than the table has room for. Its key frame stays held, and it
  // takes over with it.
  Sender restarted{14};
  restarted.KeyFrame(a, t);
  uint32_t next_stray = 200000;
  RtpAdmission::Decision d;
  while (!d.took_over && t < 100000) {
    for (size_t k = 0; k < 2 * RtpAdmission::kMaxCandidates; ++k) {
      Sender stray{next_stray++};
      stray.Send(a, t, kKeyFrameStart);
    }
    d = restarted.Send(a, t += 33, kSlice, true);
  }
  EXPECT_TRUE(d.took_over);
  EXPECT_TRUE(d.at_key_frame);
}

// What may not take a section over with a key frame: a source on a payload type no section announced,
// on the audio section's payload type, or one that another source already replaced.
TEST(RtpAdmission, AKeyFrameTakesOverOnlyOnTheSectionsVideoPayloadTypes) {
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
    Sender other{c.ssrc, c.pt};
    const auto d = other.KeyFrame(a, RtpAdmission::kQuietMs);
    EXPECT_FALSE(d.took_over);
    EXPECT_FALSE(d.pass);
    EXPECT_EQ(*other.live, 0);
    EXPECT_TRUE(Admit(a, 10, 96, RtpAdmission::kQuietMs + 10, kSlice).pass);
    EXPECT_TRUE(Admit(a, 20, 111, RtpAdmission::kQuietMs + 10, kSlice).pass);
  }
  // A source replaced once stays replaced, key frame or not.
  RtpAdmission a;
  Describe(a);
  Sender old{10}, restarted{12};
  EXPECT_TRUE(old.Send(a, 0, kSlice).pass);
  EXPECT_TRUE(restarted.KeyFrame(a, RtpAdmission::kQuietMs).took_over);
  EXPECT_FALSE(old.KeyFrame(a, RtpAdmission::kQuietMs + 10).pass);
  EXPECT_TRUE(restarted.Send(a, RtpAdmission::kQuietMs + 20, kSlice).pass);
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
