// The latency arithmetic of a window as tables: offset messages and their ring, probe round trips,
// the RTP unwrap and the NTP preference, the latency range, the two video-time fallbacks, and the
// printed gateway messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "manager/server/gateway_messages.h"
#include "manager/shared/latency_window.h"
#include "manager/shared/manager_json.h"

namespace {

using namespace latency;

OffsetMessage Offset(double time) {
  OffsetMessage m;
  m.time = time;
  return m;
}
OffsetMessage WithOffset(OffsetMessage m, double offset) {
  m.has_offset = m.offset_is_number = true;
  m.offset = offset;
  return m;
}
OffsetMessage WithOffset2(OffsetMessage m, double offset2) {
  m.has_offset2 = m.offset2_is_number = true;
  m.offset2 = offset2;
  return m;
}

TEST(LatencyOffsets, MessagesFoldIntoTheRingAndTheTwoOffsets) {
  // One window through a run of messages; now / 10000 % 10 is the bucket, d = now - "time".
  struct Step {
    const char* what;
    int64_t now;
    OffsetMessage message;
    int64_t base, avg, loop;
    int32_t offset2_absent;
    bool warned, logged;
  } steps[] = {
      {"first message fills the ring", 100000, WithOffset(Offset(100000 - 120), 100), 120, 110, 100, 1, false,
       false},
      {"smaller d, offset2 given", 105000, WithOffset2(WithOffset(Offset(105000 - 90), 100), 80), 90, 95, 80,
       0, false, false},
      {"offset2 without an offset key: the base alone", 112000, WithOffset2(Offset(112000 - 200), 50), 90, 90,
       50, 0, false, false},
      {"no usable offset: warning, both the base", 125000, Offset(125000 - 300), 90, 90, 90, 1, true, false},
      {"bucket 9 restarts bucket 0", 190000, WithOffset(Offset(190000 - 500), 100), 90, 95, 100, 1, false,
       false},
      {"bucket 0 restarts bucket 1: the 90s are gone", 200000, WithOffset(Offset(200000 - 500), 100), 120,
       110, 100, 1, false, false},
      {"in the log second", 211500, WithOffset(Offset(211500 - 130), 100), 120, 110, 100, 1, false, true},
  };
  LatencyWindow w;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const OffsetOutcome out = ApplyOffsetMessage(w, s.message, s.now);
    EXPECT_EQ(w.offset_base, s.base);
    EXPECT_EQ(w.offset_avg, s.avg);
    EXPECT_EQ(w.offset_loop, s.loop);
    EXPECT_EQ(w.offset2_absent, s.offset2_absent);
    EXPECT_EQ(out.no_usable_offset, s.warned);
    EXPECT_EQ(out.log_recalculated, s.logged);
  }
}

TEST(LatencyOffsets, FirstMessagesOfAFreshWindow) {
  struct Case {
    const char* what;
    OffsetMessage message;  // received at now = 100000
    int64_t base, avg, loop;
    bool logged;
  } cases[] = {
      // (7 + -7) / 2 = 0 switches the latency off; the base becomes 1 so the next message is not a first one.
      {"average 0 sets the base to 1", WithOffset(Offset(100007), 7), 1, 0, 7, true},
      {"average truncates toward zero", WithOffset(Offset(100009), 4), -9, -2, 4, false},
      {"fractional time truncates d", WithOffset(Offset(99879.5), 100), 120, 110, 100, false},
      {"offset present but not a number counts as 0",
       [] {
         OffsetMessage m = WithOffset2(Offset(99900), 30);
         m.has_offset = true;
         return m;
       }(),
       100, 50, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyWindow w;
    const OffsetOutcome out = ApplyOffsetMessage(w, c.message, 100000);
    EXPECT_EQ(w.offset_base, c.base);
    EXPECT_EQ(w.offset_avg, c.avg);
    EXPECT_EQ(w.offset_loop, c.loop);
    EXPECT_EQ(out.log_recalculated, c.logged);
  }
}

TEST(LatencyOffsets, CaptureAndSystemOffsetsAndTheReset) {
  LatencyWindow w;
  OffsetMessage m = WithOffset(Offset(1000), 10);
  m.capture_is_number = true;
  m.capture = 33.9;
  m.system_is_number = true;
  m.system = -250.5;
  ApplyOffsetMessage(w, m, 1100);
  EXPECT_EQ(w.cap_offset, 33);
  EXPECT_EQ(w.sys_offset, -250);
  ApplyEchoRoundTrip(w, 40);
  w.last_all_latency_ms = 77;
  ApplyOffsetMessage(w, WithOffset(Offset(1000), 10), 1100);  // neither key: both back to none
  EXPECT_EQ(w.cap_offset, -1);
  EXPECT_EQ(w.sys_offset, -1);
  const int64_t ring0 = w.offset_ring[0];
  w.Reset();
  EXPECT_EQ(w.offset_base, 0);
  EXPECT_EQ(w.offset_avg, 0);
  EXPECT_EQ(w.offset_loop, 0);
  EXPECT_EQ(w.time_interval, kNoInterval);
  EXPECT_EQ(w.last_vcct_report_ms, 0);
  // Kept across a reset.
  EXPECT_EQ(w.offset_ring[0], ring0);
  EXPECT_EQ(w.offset2_absent, 1);
  EXPECT_EQ(w.last_all_latency_ms, 77);
}

TEST(LatencyEchoes, TimeIntervalIsTheSmallestRoundTrip) {
  LatencyWindow w;
  EXPECT_EQ(w.time_interval, kNoInterval);
  for (int64_t rtt : {40, 35, 60}) ApplyEchoRoundTrip(w, rtt);
  EXPECT_EQ(w.time_interval, 35);
}

TEST(LatencyFrames, UnwrapAndNtpPreference) {
  constexpr int64_t kShift = kNtpEpochShiftMs;
  struct Case {
    const char* what;
    int64_t now, c, n, avg, sys;
    int64_t e, m;
  } cases[] = {
      {"just below the threshold: no unwrap", 2000 + 23830929, 1000, 0, 1000, -1, 1000, 23830929},
      {"at the threshold: one wrap", 2000 + 23830930, 1000, 0, 1000, -1, 1000 + 47721859,
       23830930 - 47721859},
      {"two wraps", 2000 + 23830930 + 47721859, 1000, 0, 1000, -1, 1000 + 2 * 47721859, 23830930 - 47721859},
      {"NTP ignored without a system offset", 10000, 8000, kShift + 7500, 1000, -1, 8000, 1000},
      {"NTP taken when the RTP time is not far ahead", 10000, 8000, kShift + 7500, 1000, 500, 7000, 1000},
      {"RTP time 23860929 ahead of NTP, M >= -30000: RTP kept", 7000 + 23860929 + 1000, 7000 + 23860929,
       kShift + 7500, 1000, 500, 7000 + 23860929, 0},
      {"the same with M < -30000: NTP taken", 7000 + 23860929 + 1000 - 30001, 7000 + 23860929, kShift + 7500,
       1000, 500, 7000, -30001},
      {"no NTP time", 10000, 8000, 0, 1000, 500, 8000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t m = 0;
    EXPECT_EQ(UnwrapVideoTime(c.now, c.c, c.n, c.avg, c.sys, &m), c.e);
    EXPECT_EQ(m, c.m);
  }
}

TEST(LatencyFrames, LatencyRangeAndLoopLatency) {
  struct Case {
    int64_t now, c, avg, loop;
    int64_t latency;
    bool out_of_range;
    int64_t latency_avg, latency_vcct;
  } cases[] = {
      {10000, 8000, 1000, 900, 1000, false, 1000, 1100},
      {10000, 9005, 1000, 900, -5, true, 0, 95},
      {11930464 + 1000, 0, 1000, 1000, 11930464, false, 11930464, 11930464},
      {11930465 + 1000, 0, 1000, 1000, 11930465, true, 11930465, 11930465},
      {10000, 8000, 1000, 2500, 1000, false, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const FrameLatency f = ComputeFrameLatency(c.now, c.c, 0, c.avg, c.loop, -1);
    EXPECT_EQ(f.latency, c.latency);
    EXPECT_EQ(f.out_of_range, c.out_of_range);
    EXPECT_EQ(f.latency_avg, c.latency_avg);
    EXPECT_EQ(f.latency_vcct, c.latency_vcct);
  }
}

TEST(LatencyFrames, LogGateOnePeriodEveryTenSecondsOrLargeM) {
  struct Case {
    int64_t now, m;
    bool log;
  } cases[] = {
      {21100, 50, true},                          // second 1 of ten, tenth 1 of that second
      {21199, 50, true},     {21200, 50, false},  // another tenth
      {22100, 50, false},                         // another second
      {25000, 10001, true},                       // |M| above 10000 logs at any time
      {25000, -10001, true}, {25000, 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.m));
    const int64_t avg = 1000;
    EXPECT_EQ(ComputeFrameLatency(c.now, c.now - avg - c.m, 0, avg, avg, -1).log, c.log);
  }
}

TEST(LatencyFrames, SkewedGatewayClockAcrossRtpWrapsGivesTheOneWayDelay) {
  // The gateway's clock runs `skew` ms behind ours; a frame captured at gateway time g carries the
  // 90 kHz RTP time of g cut to 32 bits, in ms. With offset_avg = skew, the latency must come out
  // as the one-way delay, also many wraps into the gateway's clock.
  const int64_t delay = 85;
  for (int64_t skew : {int64_t{123456}, int64_t{-4000000}, int64_t{900000000}}) {
    for (int64_t gateway_now : {int64_t{5000}, int64_t{47721000}, int64_t{47723000}, int64_t{1000000000}}) {
      SCOPED_TRACE(std::to_string(skew) + " " + std::to_string(gateway_now));
      const int64_t capture = gateway_now - delay;
      const uint64_t rtp = static_cast<uint64_t>(capture) * 90 % (uint64_t{1} << 32);
      const int64_t c = static_cast<int64_t>(rtp / 90);
      const int64_t now = gateway_now + skew;
      const FrameLatency f = ComputeFrameLatency(now, c, 0, skew, skew, -1);
      EXPECT_FALSE(f.out_of_range);
      EXPECT_NEAR(f.latency, delay, 10);
      // With the gateway's NTP time the delay is exact.
      const int64_t sys = 777;
      const int64_t ntp = capture + sys + kNtpEpochShiftMs;
      EXPECT_EQ(ComputeFrameLatency(now, c, ntp, skew, skew, sys).latency, delay);
    }
  }
}

TEST(LatencyFrames, VideoTimeFallbacks) {
  constexpr int64_t kShift = kNtpEpochShiftMs;
  struct Case {
    const char* what;
    int64_t n, c, e, sys;
    int32_t offset2_absent;
    int64_t cap;
    bool has_video_time;
    int64_t video_time, gw_videotime;
  } cases[] = {
      {"NTP time first", kShift + 5000, 1, 2, 500, 0, 30, true, 5000, 5000},
      {"system offset plus RTP time without offset2", 0, 100, 200, 500, 1, 30, true, 600, 600},
      {"system offset plus video time with offset2", 0, 100, 200, 500, 0, 30, true, 700, 700},
      {"no system offset: no video time, capture offset fallback", 0, 100, 200, -1, 0, 30, false, 0, 230},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t t = 0;
    EXPECT_EQ(VideoCallbackTime(c.n, c.c, c.e, c.sys, c.offset2_absent, &t), c.has_video_time);
    if (c.has_video_time) {
      EXPECT_EQ(t, c.video_time);
    }
    EXPECT_EQ(GatewayVideoTime(c.n, c.c, c.e, c.sys, c.offset2_absent, c.cap), c.gw_videotime);
  }
}

// The keys of a printed object in order, with their printed values.
std::vector<std::pair<std::string, std::string>> Members(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  ManagerJson parsed(cJSON_Parse(text.c_str()));
  if (!parsed) return out;
  for (const cJSON* item = parsed->child; item; item = item->next) {
    char* value = cJSON_PrintUnformatted(item);
    out.emplace_back(item->string, value);
    cJSON_free(value);
  }
  return out;
}

TEST(GatewayMessageTexts, KeysInOrderAndFormattedPrinting) {
  using M = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string text;
    M members;
  } cases[] = {
      {"data-channel probe", BuildLatencyProbe(kCarrierDataChannel, 123456, 1, "op1"),
       M{{"type", "0"}, {"time", "123456"}, {"index", "1"}, {"src2", "\"op1\""}}},
      {"signalling probe", BuildLatencyProbe(kCarrierSignal, 123456, 1, "op1"),
       M{{"type", "2"}, {"report", "0"}, {"time", "123456"}, {"index", "1"}}},
      {"MQTT probe", BuildLatencyProbe(kCarrierMqtt, 123456, 1, "op1"),
       M{{"type", "0"}, {"time", "123456"}, {"index", "1"}}},
      {"vcct with NTP", BuildVcctReport(5000, 4000, 2, 3912345678901),
       M{{"time", "5000"}, {"vcct", "4000"}, {"type", "60"}, {"stream_id", "2"}, {"ntp", "3912345678901"}}},
      {"vcct without NTP", BuildVcctReport(5000, 4000, 2, 0),
       M{{"time", "5000"}, {"vcct", "4000"}, {"type", "60"}, {"stream_id", "2"}}},
      {"control data, data channel", BuildControlData(kCarrierDataChannel, "AAEC", "op1"),
       M{{"type", "90"}, {"body", "\"AAEC\""}, {"src", "\"op1\""}}},
      {"control data, signalling", BuildControlData(kCarrierSignal, "AAEC", "op1"),
       M{{"type", "2"}, {"report", "90"}, {"body", "\"AAEC\""}}},
      {"zoom: height carries the width argument", BuildDigitalZoom(1, 2, 3, 4, 640, 480),
       M{{"type", "2"},
         {"report", "10"},
         {"x1", "1"},
         {"y1", "2"},
         {"x2", "3"},
         {"y2", "4"},
         {"height", "640"},
         {"width", "480"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Members(c.text), c.members);
    EXPECT_NE(c.text.find("\n\t"), std::string::npos) << "printed formatted";
  }
  EXPECT_TRUE(BuildLatencyProbe(3, 1, 1, "op1").empty());
  EXPECT_TRUE(BuildControlData(kCarrierMqtt, "AAEC", "op1").empty());
}

TEST(GatewayMessageTexts, ReadingAnOffsetMessage) {
  struct Case {
    const char* json;
    bool ok, has_offset, offset_number, has_offset2, offset2_number, capture_number, system_number;
  } cases[] = {
      {R"({"type":1,"time":5,"offset":1,"offset2":2,"capture":3,"system":4})", true, true, true, true, true,
       true, true},
      {R"({"type":1,"time":5,"offset":"x","offset2":null})", true, true, false, true, false, false, false},
      {R"({"type":1,"time":5})", true, false, false, false, false, false, false},
      {R"({"type":1,"time":"5","offset":1})", false, false, false, false, false, false, false},
      {R"({"type":1,"Time":5})", false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ManagerJson parsed(cJSON_Parse(c.json));
    OffsetMessage m;
    ASSERT_EQ(ReadOffsetMessage(parsed.get(), &m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.has_offset, c.has_offset);
    EXPECT_EQ(m.offset_is_number, c.offset_number);
    EXPECT_EQ(m.has_offset2, c.has_offset2);
    EXPECT_EQ(m.offset2_is_number, c.offset2_number);
    EXPECT_EQ(m.capture_is_number, c.capture_number);
    EXPECT_EQ(m.system_is_number, c.system_number);
  }
}

// A millisecond value from a gateway is taken up to 2^53 in magnitude; past it, or not finite, it
// is refused, and so is an offset message that carries one.
TEST(LatencyRange, ClockValuesAtTheLimitAndOnePast) {
  const double limit = static_cast<double>(kMaxClockMs);
  struct Case {
    double value;
    bool taken;
  } cases[] = {
      {0, true},
      {limit, true},
      {-limit, true},
      {9007199254740994.0, false},
      {-9007199254740994.0, false},
      {9.3e18, false},
      {-9.3e18, false},
      {1e300, false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
      {std::nan(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InClockRange(c.value), c.taken) << c.value;
    EXPECT_EQ(OffsetMessageInRange(Offset(c.value)), c.taken) << "time " << c.value;
    EXPECT_EQ(OffsetMessageInRange(WithOffset(Offset(5), c.value)), c.taken) << "offset " << c.value;
    EXPECT_EQ(OffsetMessageInRange(WithOffset2(Offset(5), c.value)), c.taken) << "offset2 " << c.value;
    OffsetMessage capture = Offset(5);
    capture.capture_is_number = true;
    capture.capture = c.value;
    EXPECT_EQ(OffsetMessageInRange(capture), c.taken) << "capture " << c.value;
    OffsetMessage system = Offset(5);
    system.system_is_number = true;
    system.system = c.value;
    EXPECT_EQ(OffsetMessageInRange(system), c.taken) << "system " << c.value;
  }
  // A member that is not a number is not read, whatever its value field holds.
  OffsetMessage text_offset = Offset(5);
  text_offset.has_offset = true;
  text_offset.offset = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(OffsetMessageInRange(text_offset));
  // A frame's media and capture times from the wire.
  EXPECT_TRUE(FrameTimesInRange(kMaxClockMs, -kMaxClockMs));
  EXPECT_FALSE(FrameTimesInRange(kMaxClockMs + 1, 0));
  EXPECT_FALSE(FrameTimesInRange(0, kMaxClockMs + 1));
  EXPECT_FALSE(FrameTimesInRange(std::numeric_limits<int64_t>::min(), 0));
  EXPECT_FALSE(FrameTimesInRange(0, std::numeric_limits<int64_t>::max()));
}

}  // namespace
