// VideoSendTrack's decisions on its own, on a sending stream without a connection: which raw
// frames the pacing takes, which it refuses by type or length, and the timestamps it stamps.
// A taken frame has its timestamp rewritten to the RTP millisecond value, so frames stamped
// past the 90 kHz wrap show whether they were taken.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "stream/SendStream.h"
#include "track/VideoSendTrack.h"

namespace {

constexpr int64_t kWrap = 47721859;  // ms at which the 90 kHz clock wraps

struct Bench {
  std::shared_ptr<strova::SendStream> stream = std::make_shared<strova::SendStream>("u", nullptr);
  std::shared_ptr<strova::VideoSendTrack> track =
      std::make_shared<strova::VideoSendTrack>(kMediaChannelVideo, "u", "video0", stream.get());
  std::vector<uint8_t> pic = std::vector<uint8_t>(64 * 48 * 4, 0x80);  // room for every format
  // True when the track took the frame.
  bool Push(int64_t ts, int type = kVideoFrameI420, int32_t length = 0, int w = 64, int h = 48) {
    VideoFrame f{pic.data(), w, h, type, kWrap + ts, 0, length};
    track->sendExternalVideoSync(f);
    return f.timestamp != kWrap + ts;
  }
};

TEST(VideoSendTrackPacingTest, KeepsTheScheduleAndReanchorsAfterJumps) {
  struct Step {
    int64_t ts;
    bool taken;
  };
  // Default 15 fps: interval 66.67 ms, first frame anchors the schedule half an interval on.
  const std::vector<Step> steps = {
      {0, true},    {33, false}, {66, true},  {99, false}, {132, true},  // 30 fps input
      {140, false},                                                      // early
      {600, true},                                                       // a pause re-anchors at 633
      {633, false}, {650, true}, {700, true},                            // back on schedule
      {300, true},                                                       // a jump back re-anchors
      {333, false}, {366, true},
  };
  Bench b;
  for (const Step& s : steps) EXPECT_EQ(b.Push(s.ts), s.taken) << "frame at " << s.ts;
}

TEST(VideoSendTrackPacingTest, AFrameOfAnUnknownTypeTakesItsSlotBeforeItIsRefused) {
  struct Step {
    int64_t ts;
    int type;
    bool taken;
  };
  // Pacing comes first: the unknown frame at 0 anchors the schedule at 33.3 ms and is then
  // refused; the I420 frame at 33 ms is early and the one at 66 ms is due.
  const std::vector<Step> steps = {
      {0, 6, false},   {33, kVideoFrameI420, false},  {66, kVideoFrameI420, true},
      {99, 4, false},  // early: paced out before its type is looked at
      {133, 4, false}, {166, kVideoFrameI420, false}, {200, kVideoFrameI420, true},
  };
  Bench b;
  for (const Step& s : steps) EXPECT_EQ(b.Push(s.ts, s.type), s.taken) << "frame at " << s.ts;
}

TEST(VideoSendTrackPacingTest, RefusesUnknownTypesAndShortFramesAndStampsRtpMilliseconds) {
  Bench b;
  struct Case {
    const char* what;
    int type;
    int32_t length;
    bool taken;
  };
  const Case cases[] = {
      {"type 4", 4, 0, false},
      {"type 6", 6, 0, false},
      {"I420 without a length", kVideoFrameI420, 0, true},
      {"I420 one byte short", kVideoFrameI420, static_cast<int32_t>(strova::i420Size(64, 48)) - 1, false},
      {"NV12 exact", kVideoFrameNV12, static_cast<int32_t>(strova::i420Size(64, 48)), true},
      {"ARGB short", kVideoFrameARGB, 64 * 48 * 3, false},
      {"RGB24 exact", kVideoFrameRGB24, 64 * 48 * 3, true},
  };
  int64_t ts = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(b.Push(ts, c.type, c.length), c.taken) << c.what;
    ts += 1000;  // every frame is due
  }
  // Odd sizes take chroma planes of ceil(w/2) x ceil(h/2).
  EXPECT_TRUE(b.Push(ts, kVideoFrameI420, static_cast<int32_t>(strova::i420Size(65, 49)), 65, 49));
  EXPECT_FALSE(b.Push(ts + 1000, kVideoFrameI420, 65 * 49 * 3 / 2, 65, 49));

  // The stamp (each a first frame, so always taken): unchanged below the wrap, wrapped from it on.
  struct Stamp {
    int64_t in, out;
  };
  for (const Stamp& s :
       {Stamp{1000, 1000}, Stamp{47721858, 47721858}, Stamp{47721859, 0}, Stamp{47721860, 1}}) {
    strova::VideoSendTrack fresh(kMediaChannelVideo, "u", "v", b.stream.get());
    VideoFrame f{b.pic.data(), 64, 48, kVideoFrameI420, s.in, 0, 0};
    fresh.sendExternalVideoSync(f);
    EXPECT_EQ(f.timestamp, s.out) << s.in;
  }
  // A different ssrc offered to a send track is not taken.
  const uint32_t own = b.track->ssrc();
  b.track->setSsrc(own + 1);
  EXPECT_EQ(b.track->ssrc(), own);
}

}  // namespace
