// The received-audio jitter buffer driven as the playout drives it: a sender of 10 ms packets,
// a network that delays, reorders and loses them, and a device that pulls samples at its own
// rate (a little faster or slower than the sender's). Each case checks what was heard: packets
// in order, gaps concealed, no silence once playing, and a delay within the bounds that follows
// the jitter up and back down. And the retiming the playout does for it keeps the pitch.
#include "audio_jitter_buffer.h"
#include "audio_retime.h"
#include "../pulse_audio/tone_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using nodrix::AudioJitterBuffer;
using Step = AudioJitterBuffer::Step;

constexpr int kFrame = 480;  // 10 ms

struct Network {
  // Delay of packet k (ms) and whether it is lost.
  std::function<double(int k, std::mt19937& rng)> delay_ms;
  std::function<bool(int k)> lost = [](int) { return false; };
};

struct Heard {
  std::vector<int> packets;  // packet numbers in the order they were decoded
  int concealed = 0, fec = 0, silent_after_start = 0;
  int late = 0;
  int delay_ms = 0, target_ms = 0, jitter_ms = 0;
  int max_delay_ms = 0;
  int64_t stretched = 0, shrunk = 0;
  std::vector<int> delays;  // delay_ms() once a second
};

// Runs seconds of sending through net into a device whose clock runs ppm faster than the sender's.
Heard Simulate(const Network& net, double seconds, double ppm) {
  AudioJitterBuffer jb;
  std::mt19937 rng(7);
  std::multimap<double, int> in_flight;  // arrival ms -> packet
  const int packets = static_cast<int>(seconds * 100);
  for (int k = 0; k < packets; ++k) {
    if (!net.lost(k)) in_flight.emplace(k * 10.0 + std::max(0.0, net.delay_ms(k, rng)), k);
  }
  Heard h;
  double device_samples = 0;  // consumed by the device
  double produced = 0;        // handed to it
  const double per_ms = 48.0 * (1 + ppm * 1e-6);
  bool started = false;
  // The device plays on until the last packet has had its time; what it hears after the last
  // arrival (the buffer running out) is not counted.
  const double last_arrival = in_flight.empty() ? 0 : in_flight.rbegin()->first;
  for (int ms = 0; ms < last_arrival + 200; ++ms) {
    while (!in_flight.empty() && in_flight.begin()->first <= ms) {
      const int k = in_flight.begin()->second;
      jb.Insert(static_cast<uint32_t>(1000 + k * kFrame), kFrame, ms, std::to_string(k));
      in_flight.erase(in_flight.begin());
    }
    device_samples += per_ms;
    while (produced < device_samples + kFrame) {  // the device keeps 10 ms ahead
      auto out = jb.Take();
      // The playout makes a wish for more or fewer samples a period of the sound (here 2.3 ms).
      const int retimed = out.adjust > 0 ? 109 : out.adjust < 0 ? -109 : 0;
      if (retimed != 0) jb.Retimed(retimed);
      produced += out.samples + retimed;
      if (ms > last_arrival && out.step != Step::kPacket) continue;
      switch (out.step) {
        case Step::kPacket:
          started = true;
          h.packets.push_back(std::stoi(out.packet));
          break;
        case Step::kFec:
          h.fec++;
          h.concealed++;
          break;
        case Step::kConceal:
          h.concealed++;
          break;
        case Step::kSilence:
          h.silent_after_start += started;
          break;
      }
    }
    if (ms % 1000 == 0 && jb.playing() && ms < last_arrival) {
      h.delay_ms = jb.delay_ms();
      h.delays.push_back(jb.delay_ms());
      h.max_delay_ms = std::max(h.max_delay_ms, jb.delay_ms());
    }
  }
  h.late = static_cast<int>(jb.counts().late);
  h.target_ms = jb.target_ms();
  h.jitter_ms = jb.jitter_ms();
  h.stretched = jb.counts().stretched;
  h.shrunk = jb.counts().shrunk;
  return h;
}

double Uniform(std::mt19937& rng, double hi) { return std::uniform_real_distribution<double>(0, hi)(rng); }

TEST(AudioJitterBuffer, PlaysThroughReorderingLossJitterAndDrift) {
  struct Case {
    const char* what;
    Network net;
    double seconds;
    double ppm;
    int max_concealed;                   // steps
    int fec;                             // steps concealed from the next packet's FEC, -1: any
    int final_delay_lo, final_delay_hi;  // ms, at the end
    bool all_played;                     // every packet that was not lost was decoded
  } cases[] = {
      {"steady", {[](int, std::mt19937&) { return 5.0; }}, 20, 0, 0, 0, 20, 35, true},
      {"pairs swapped", {[](int k, std::mt19937&) { return k % 2 ? 5.0 : 14.0; }}, 20, 0, 0, 0, 20, 40, true},
      {"every 50th lost",
       {[](int, std::mt19937&) { return 5.0; }, [](int k) { return k % 50 == 25; }},
       20,
       0,
       40,
       40,
       20,
       35,
       false},
      {"two in a row lost",
       {[](int, std::mt19937&) { return 5.0; }, [](int k) { return k % 100 == 50 || k % 100 == 51; }},
       20,
       0,
       40,
       20,
       20,
       35,
       false},
      {"jitter of 80 ms",
       {[](int, std::mt19937& rng) { return Uniform(rng, 80); }},
       30,
       0,
       30,
       -1,
       70,
       115,
       true},
      {"jitter then calm",
       {[](int k, std::mt19937& rng) { return k < 1500 ? Uniform(rng, 80) : 5.0; }},
       30,
       0,
       30,
       -1,
       20,
       35,
       true},
      {"calm then jitter",
       {[](int k, std::mt19937& rng) { return k < 1000 ? 5.0 : Uniform(rng, 100); }},
       30,
       0,
       40,
       -1,
       85,
       135,
       true},
      {"jitter beyond the bound",
       {[](int, std::mt19937& rng) { return Uniform(rng, 300); }},
       30,
       0,
       2000,
       -1,
       100,
       160,
       false},
      {"device 0.2 % fast", {[](int, std::mt19937&) { return 5.0; }}, 60, 2000, 0, 0, 10, 35, true},
      {"device 0.2 % slow", {[](int, std::mt19937&) { return 5.0; }}, 60, -2000, 0, 0, 15, 40, true},
      {"drift with jitter",
       {[](int, std::mt19937& rng) { return Uniform(rng, 40); }},
       60,
       1000,
       10,
       -1,
       40,
       80,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Heard h = Simulate(c.net, c.seconds, c.ppm);
    std::printf(
        "[ figures  ] %-24s played %zu, concealed %d (fec %d), late %d, delay %d ms (max %d, target %d, "
        "jitter %d), +%lld/-%lld samples\n",
        c.what, h.packets.size(), h.concealed, h.fec, h.late, h.delay_ms, h.max_delay_ms, h.target_ms,
        h.jitter_ms, static_cast<long long>(h.stretched), static_cast<long long>(h.shrunk));
    EXPECT_TRUE(std::is_sorted(h.packets.begin(), h.packets.end())) << "played out of order";
    EXPECT_EQ(std::adjacent_find(h.packets.begin(), h.packets.end()), h.packets.end()) << "played twice";
    EXPECT_EQ(h.silent_after_start, 0) << "silence once playing";
    EXPECT_LE(h.concealed, c.max_concealed);
    if (c.fec >= 0) {
      EXPECT_EQ(h.fec, c.fec);
    }
    EXPECT_GE(h.delay_ms, c.final_delay_lo);
    EXPECT_LE(h.delay_ms, c.final_delay_hi);
    EXPECT_LE(h.max_delay_ms, 150 + 20) << "beyond the upper bound";
    if (c.all_played) {
      const int sent = static_cast<int>(c.seconds * 100);
      EXPECT_GE(static_cast<int>(h.packets.size()) + h.late, sent - 5) << "packets left unplayed";
      EXPECT_LE(h.late, c.max_concealed);
    }
    if (c.ppm != 0) {
      // The drift is made up by samples, not by whole steps: stretched or shrunk about as much.
      const double drift = std::abs(c.ppm) * 1e-6 * c.seconds * 48000;
      // (less the start's hold brought down to the target, and what the window keeps in reserve)
      const double net = static_cast<double>(c.ppm > 0 ? h.stretched - h.shrunk : h.shrunk - h.stretched);
      EXPECT_NEAR(net, drift, 48 * 60);
    }
  }
}

TEST(AudioJitterBuffer, StartsAfreshAfterTheSenderPausedAndLeavesTheBoundsAsGiven) {
  // A sender that pauses for 2 s (its timestamps jump on with the time): playing starts again
  // within the hold, without a backlog of the pause.
  AudioJitterBuffer jb({30, 100});
  int64_t now = 0;
  uint32_t ts = 5000;
  int silent = 0, packets = 0;
  auto run = [&](int ms, bool send) {
    for (int i = 0; i < ms / 10; ++i, now += 10, ts += kFrame) {
      if (send) jb.Insert(ts, kFrame, now, "x");
      auto out = jb.Take();
      silent += out.step == Step::kSilence;
      packets += out.step == Step::kPacket;
    }
  };
  run(3000, true);
  EXPECT_EQ(jb.counts().restarts, 0u);
  EXPECT_EQ(jb.target_ms(), 30) << "no jitter: the lower bound";
  run(2000, false);
  const int before = packets;
  silent = 0;
  run(3000, true);
  EXPECT_EQ(jb.counts().restarts, 1u);
  EXPECT_LE(silent, 10) << "held longer than the target after the pause";
  EXPECT_GE(packets - before, 290);
  EXPECT_LE(jb.delay_ms(), 70) << "the pause kept as a backlog";
}

}  // namespace

namespace {

TEST(AudioRetime, FramesMadeLongerOrShorterKeepTheirPitch) {
  struct Case {
    double f;
    int change;  // asked for every frame
  } cases[] = {{440, -50}, {440, 50}, {300, -200}, {700, 200}, {250, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << " Hz, " << c.change);
    std::vector<int16_t> heard;
    int64_t changed = 0;
    for (int frame = 0; frame < 100; ++frame) {  // one second of 10 ms stereo frames
      const size_t at = heard.size();
      for (int i = 0; i < kFrame; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * c.f * (frame * kFrame + i) / 48000));
        heard.push_back(v);
        heard.push_back(v);
      }
      const int made = nodrix::RetimeByPeriod(&heard, at, 2, c.change);
      EXPECT_EQ(c.change > 0, made > 0);
      EXPECT_LE(std::abs(made), 240);
      changed += made;
    }
    EXPECT_EQ(static_cast<int64_t>(heard.size()), (100 * kFrame + changed) * 2);
    std::vector<int16_t> left;
    for (size_t i = 0; i < heard.size(); i += 2) left.push_back(heard[i]);
    // The tone is where it was, not where playing it 2 % faster or slower would put it.
    const double best_f = pulsetest::PeakFrequency(left, 48000, c.f * 0.9, c.f * 1.1);
    EXPECT_NEAR(best_f, c.f, 1.5);
  }
}

}  // namespace
