// Sound-server devices carrying media between two connections: a tone played into a null sink
// and captured from its monitor as the microphone reaches the far end at its pitch; received
// audio played into a null sink is recorded by parec at its pitch and length; devices that go
// away end their capture and playout with kRtcErrorDeviceLost; received audio that arrives
// with jitter plays without gaps; the default devices asked for while the server does not answer
// move to it once it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "media_pair.h"
#include "nodrix_log.h"
#include "pulse/pulse_connection.h"
#include "pulse_daemon.h"
#include "rtc/device_info.h"
#include "rtc/virtual_device_list.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "tone_analysis.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using namespace mediatest;

namespace {

constexpr int kRate = 48000;

// Every completion a device open delivers: (code, device text, channels, sample rate).
struct Completions {
  std::mutex mu;
  std::vector<std::tuple<int, std::string, int, int>> calls;
  rtc::DeviceOpenCallback callback() {
    return [this](int code, const std::string& device, int channels, int rate) {
      std::lock_guard<std::mutex> lock(mu);
      calls.emplace_back(code, device, channels, rate);
    };
  }
  // Waits until a completion with code has come; the number of such completions then.
  size_t Wait(int code, std::chrono::milliseconds timeout = 10s) {
    return testsupport::WaitForValue([&] { return Count(code); }, timeout);
  }
  size_t Count(int code) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& c : calls) n += std::get<0>(c) == code;
    return n;
  }
  std::tuple<int, std::string, int, int> First() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.empty() ? std::make_tuple(1, std::string("none"), 0, 0) : calls.front();
  }
};

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool WaitForFileSize(const std::string& path, off_t bytes, std::chrono::milliseconds timeout) {
  return testsupport::WaitUntil([&] { return FileSize(path) >= bytes; }, timeout);
}

// What the audio track answered for a frame. Under a sanitizer on a loaded machine the sending
// pipeline falls more than half a second behind at times, and the track then refuses frames as a
// backlog: timing, not a fault.
void ExpectSent(int result) {
  if (testsupport::UnderSanitizer() && result == rtc::kRtcErrorBufferFull) return;
  EXPECT_EQ(result, 0);
}

// Sends seconds of a tone at f from a's audio track, 10 ms per frame, paced as a microphone would
// (amplitude 0: silence).
void SendTone(MediaPair& p, double f, double seconds, double amplitude = 8000) {
  const int frames = static_cast<int>(seconds * 100);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    auto pcm = pulsetest::Tone(kRate, f, kRate / 100, amplitude, static_cast<uint64_t>(i) * (kRate / 100));
    rtc::PcmFrame frame{1,
                        kRate,
                        kRate / 100,
                        1,
                        10,
                        i * 10,
                        reinterpret_cast<uint8_t*>(pcm.data()),
                        static_cast<int>(pcm.size() * 2),
                        0};
    ExpectSent(p.a->SendAudioFrame(frame, kAudioSsrc, 10));
    next += 10ms;
    std::this_thread::sleep_until(next);  // on purpose: the pace of a microphone
  }
}

// The same as a loaded network or sender delivers it: each packet up to jitter_ms after its
// time, and every half second a stall of stall_ms whose packets then come in one burst.
void SendToneWithJitter(MediaPair& p, double f, double seconds, int jitter_ms, int stall_ms) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> late(0, jitter_ms);
  const int frames = static_cast<int>(seconds * 100);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    auto pcm = pulsetest::Tone(kRate, f, kRate / 100, 8000, static_cast<uint64_t>(i) * (kRate / 100));
    rtc::PcmFrame frame{1,
                        kRate,
                        kRate / 100,
                        1,
                        10,
                        i * 10,
                        reinterpret_cast<uint8_t*>(pcm.data()),
                        static_cast<int>(pcm.size() * 2),
                        0};
    const int stall_start = i / 50 * 500 + 200;  // ms
    int at = i * 10 + late(rng);
    if (at >= stall_start && at < stall_start + stall_ms) at = stall_start + stall_ms;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(at));  // on purpose: the pace
    ExpectSent(p.a->SendAudioFrame(frame, kAudioSsrc, 10));
  }
}

class PulseMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ready()) << daemon.Log();
    nodrix::pulse::SetServer(daemon.server());
    sink = daemon.LoadNullSink("kelo_out", "Kelo-Speaker");
    ASSERT_GE(sink, 0);
    rtc::PeerConnectionInterface::RegisterLogDelegate(&testsupport::CollectNodrixLog);
  }
  void TearDown() override {
    rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
    rtc::device::SetNullPlayoutFile("");
    nodrix::pulse::SetServer("");
  }
  // Plays a long tone at f into the sink kelo_out, as another program on the machine would.
  std::unique_ptr<testsupport::ChildProcess> PlayIntoSink(double f) {
    const std::string file = dir.File("tone.raw");
    auto tone = pulsetest::Tone(kRate, f, kRate * 60, 10000);
    testsupport::WriteWholeFile(file,
                                std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
    return daemon.Start({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                         "--device=kelo_out", file});
  }
  // Records the monitor of a sink as raw 48 kHz mono into file.
  std::unique_ptr<testsupport::ChildProcess> Record(const std::string& sink_name, const std::string& file) {
    return daemon.Start({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                         "--latency-msec=20", "--device=" + sink_name + ".monitor", file});
  }

  testsupport::TempDir dir;
  pulsetest::PulseDaemon daemon;
  int sink = -1;
};

TEST_F(PulseMedia, MicrophoneCapturesTheChosenSourceAndTheFarEndHearsItsPitch) {
  // 660 Hz, so that the tone microphone's 440 Hz cannot pass for it.
  auto player = PlayIntoSink(660);
  ASSERT_TRUE(player->started());
  struct Case {
    const char* what;
    std::function<int(rtc::PeerConnectionInterface*, rtc::DeviceOpenCallback)> start;
  } cases[] = {
      {"by name",
       [](rtc::PeerConnectionInterface* pc, rtc::DeviceOpenCallback cb) {
         return pc->StartAudioRecordingByName("kelo_out.monitor", cb);
       }},
      {"by index",
       [](rtc::PeerConnectionInterface* pc, rtc::DeviceOpenCallback cb) {
         return pc->StartAudioRecordingByIndex(0, cb);  // the only source, and the default
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaPair p;
    ASSERT_TRUE(p.Connect());
    const std::string wav = dir.File(std::string("far-end-") + c.what + ".wav");
    ASSERT_EQ(rtc::device::SetNullPlayoutFile(wav), 0);
    Completions playout, mic;
    ASSERT_EQ(p.b->StartAudioPlayoutByName("Null Playout", playout.callback()), 0);
    ASSERT_EQ(c.start(p.a.get(), mic.callback()), 0);
    ASSERT_EQ(mic.Wait(0), 1u);
    EXPECT_EQ(mic.First(), std::make_tuple(0, std::string("Monitor of Kelo-Speaker"), 1, kRate));
    // Two seconds at the far end (stereo 16-bit), then the file is closed.
    EXPECT_TRUE(WaitForFileSize(wav, 44 + 2 * kRate * 4, 20s));
    rtc::device::SetNullPlayoutFile("");
    auto heard = pulsetest::WavFirstChannel(wav, 2);
    ASSERT_GT(heard.size(), static_cast<size_t>(kRate));
    heard.erase(heard.begin(), heard.begin() + kRate / 4);  // the codec's start
    const double pitch = pulsetest::PeakFrequency(heard, kRate, 200, 1000);
    EXPECT_NEAR(pitch, 660.0, 1.0);
    EXPECT_GT(pulsetest::ToneSeconds(heard, kRate), 1.5);
    std::printf("[ figures  ] microphone %s: far end %.2f Hz over %.2f s\n", c.what, pitch,
                static_cast<double>(heard.size()) / kRate);
  }
}

TEST_F(PulseMedia, ReceivedAudioIsPlayedIntoTheChosenSinkAtItsPitchAndLength) {
  ASSERT_GE(daemon.LoadNullSink("kelo_other", "Kelo-Other"), 0);
  const std::string chosen = dir.File("chosen.raw"), other = dir.File("other.raw");
  auto rec_chosen = Record("kelo_out", chosen);
  auto rec_other = Record("kelo_other", other);
  // The monitors deliver silence from the start: both recorders are running once their files grow.
  ASSERT_TRUE(WaitForFileSize(chosen, 4800, 15s)) << daemon.Log();
  ASSERT_TRUE(WaitForFileSize(other, 4800, 15s));

  MediaPair p;
  ASSERT_TRUE(p.Connect());
  Completions playout;
  ASSERT_EQ(p.b->StartAudioPlayoutByName("kelo_out", playout.callback()), 0);
  ASSERT_EQ(playout.Wait(0), 1u);
  EXPECT_EQ(playout.First(), std::make_tuple(0, std::string("Kelo-Speaker"), 2, kRate));
  // A connection's first packets may come late and in one burst, which the playout plays faster
  // to keep its delay: silence first.
  SendTone(p, 440.0, 1.0, 0);
  const double sent_seconds = 2.0;
  SendTone(p, 440.0, sent_seconds);
  // The sink plays what it buffered: the recorders stop once the whole tone is in the recording, or
  // when the wait ends (the length check then says how much is missing).
  testsupport::WaitUntil(
      [&] { return pulsetest::ToneSeconds(pulsetest::RawSamples(chosen), kRate) >= sent_seconds - 0.02; },
      10s, 100ms);
  std::this_thread::sleep_for(200ms);  // on purpose: a tone longer than the one sent would show
  rec_chosen->KillAndWait(SIGINT);
  rec_other->KillAndWait(SIGINT);

  const auto recorded = pulsetest::RawSamples(chosen);
  const double pitch = pulsetest::PeakFrequency(recorded, kRate, 200, 1000);
  const double length = pulsetest::ToneSeconds(recorded, kRate);
  EXPECT_NEAR(pitch, 440.0, 1.0);
  // A sanitizer slows the receiving threads enough for the playout to fall behind real time, and it
  // skips what comes too late to keep its delay (a TSan run measured 1.85 s).
  EXPECT_NEAR(length, sent_seconds, testsupport::UnderSanitizer() ? 0.3 : 0.1);
  EXPECT_EQ(pulsetest::ToneSeconds(pulsetest::RawSamples(other), kRate), 0.0)
      << "played into the other sink too";
  std::printf(
      "[ figures  ] playout: recorded %.2f Hz, tone %.3f s of %.1f s sent (%.2f s recorded), %zu drop lines\n",
      pitch, length, sent_seconds, static_cast<double>(recorded.size()) / kRate,
      testsupport::NodrixLogLinesWith("audio dropped"));
}

TEST_F(PulseMedia, ReceivedAudioPlaysWithoutGapsThroughJitterAndBackedUpVideo) {
  const std::string file = dir.File("jitter.raw");
  auto recorder = Record("kelo_out", file);
  ASSERT_TRUE(WaitForFileSize(file, 4800, 15s)) << daemon.Log();
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  Completions playout;
  ASSERT_EQ(p.b->StartAudioPlayoutByName("kelo_out", playout.callback()), 0);
  ASSERT_EQ(playout.Wait(0), 1u);
  // Beside the audio, video whose decoded pictures the application takes longer to handle than
  // they come: the pictures back up, the audio must not.
  p.sb.decoded_callback_ms = 60;
  std::atomic<bool> sending{true};
  std::thread video([&] {
    std::vector<uint8_t> picture(320 * 240 * 3 / 2);
    for (int i = 0; sending; ++i) {
      std::fill(picture.begin(), picture.end(), static_cast<uint8_t>(i * 7));
      rtc::VideoFrame f{rtc::kPixelI420, 320, 240, i * 33, picture.data(), static_cast<int>(picture.size())};
      p.a->SendVideoFrame(f, kVideoSsrc);
      std::this_thread::sleep_for(33ms);  // on purpose: the pace of a camera
    }
  });
  SendTone(p, 440.0, 1.0, 0);  // the connection's first burst (as above)
  const double sent_seconds = 5.0;
  SendToneWithJitter(p, 440.0, sent_seconds, 20, 60);
  std::this_thread::sleep_for(testsupport::Scaled(800ms));  // on purpose: the sink plays what it buffered
  recorder->KillAndWait(SIGINT);
  sending = false;
  video.join();
  p.sb.decoded_callback_ms = 0;

  const auto recorded = pulsetest::RawSamples(file);
  const auto coverage = pulsetest::SoundCoverage(recorded, kRate);
  const double pitch = pulsetest::PeakFrequency(recorded, kRate, 200, 1000);
  std::printf(
      "[ figures  ] jittered playout: %.2f %% of %zu blocks with sound, longest gap %zu blocks, %.2f Hz\n",
      100 * coverage.fraction(), coverage.blocks, coverage.longest_gap, pitch);
  // A sanitizer on a loaded machine starves the playout's threads at times (an ASan run beside three
  // other tests measured 93.7 %, gaps of 50 ms): the plain build holds the real bound.
  EXPECT_GE(coverage.fraction(), testsupport::UnderSanitizer() ? 0.85 : 0.95);
  // The frames a sanitizer's backlog refused (above) are missing from the length.
  EXPECT_NEAR(static_cast<double>(coverage.blocks) / 100, sent_seconds,
              testsupport::UnderSanitizer() ? 0.6 : 0.3);
  EXPECT_NEAR(pitch, 440.0, 1.0);
}

TEST_F(PulseMedia, DevicesThatGoAwayEndWithDeviceLostAndTheConnectionGoesOn) {
  struct Case {
    const char* what;
    std::function<void(pulsetest::PulseDaemon&, int)> remove;
  } cases[] = {
      {"sink unloaded", [](pulsetest::PulseDaemon& d, int module) { ASSERT_TRUE(d.UnloadModule(module)); }},
      {"server killed", [](pulsetest::PulseDaemon& d, int) { d.Kill(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (sink < 0) {  // the previous case unloaded it
      sink = daemon.LoadNullSink("kelo_out", "Kelo-Speaker");
      ASSERT_GE(sink, 0);
    }
    const size_t playout_lines =
        testsupport::NodrixLogLinesWith("playout device Kelo-Speaker lost, playout ended");
    const size_t mic_lines =
        testsupport::NodrixLogLinesWith("microphone Monitor of Kelo-Speaker lost, capture ended");
    MediaPair p;
    ASSERT_TRUE(p.Connect());
    Completions playout, mic;
    // The microphone (the sink's monitor) feeds the far end, which plays into the same sink.
    ASSERT_EQ(p.b->StartAudioPlayoutByName("Kelo-Speaker", playout.callback()), 0);
    ASSERT_EQ(p.a->StartAudioRecordingByName("kelo_out.monitor", mic.callback()), 0);
    ASSERT_EQ(playout.Wait(0), 1u);
    ASSERT_EQ(mic.Wait(0), 1u);
    ASSERT_TRUE(p.sb.WaitFor(10s, [&] {
      size_t n = 0;
      for (const auto& f : p.sb.frames) n += f.kind == 0;
      return n >= 20;
    }));

    c.remove(daemon, sink);
    sink = -1;
    EXPECT_EQ(playout.Wait(rtc::kRtcErrorDeviceLost), 1u);
    EXPECT_EQ(mic.Wait(rtc::kRtcErrorDeviceLost), 1u);
    std::this_thread::sleep_for(300ms);  // on purpose: time for a second report that must not come
    EXPECT_EQ(playout.Count(rtc::kRtcErrorDeviceLost), 1u) << "reported more than once";
    EXPECT_EQ(mic.Count(rtc::kRtcErrorDeviceLost), 1u);
    {
      std::lock_guard<std::mutex> lock(playout.mu);
      EXPECT_EQ(std::get<1>(playout.calls.back()), "Kelo-Speaker");
    }
    EXPECT_EQ(testsupport::NodrixLogLinesWith("playout device Kelo-Speaker lost, playout ended"),
              playout_lines + 1);
    EXPECT_EQ(testsupport::NodrixLogLinesWith("microphone Monitor of Kelo-Speaker lost, capture ended"),
              mic_lines + 1);

    // The connection goes on: another playout device opens and plays what arrives.
    const std::string wav = dir.File(std::string("after-") + c.what + ".wav");
    ASSERT_EQ(rtc::device::SetNullPlayoutFile(wav), 0);
    Completions again;
    ASSERT_EQ(p.b->StartAudioPlayoutByName("Null Playout", again.callback()), 0);
    ASSERT_EQ(again.Wait(0), 1u);
    SendTone(p, 440.0, 0.5);
    EXPECT_TRUE(WaitForFileSize(wav, 44 + kRate, 10s));
    rtc::device::SetNullPlayoutFile("");
  }
}

// A sound server that does not answer in time (a stopped daemon) when the default devices are
// asked for: the virtual devices stand in, and the session moves to the server's default sink and
// source by itself once it answers again. (A server slow to answer once had left a whole session
// silent.)
TEST_F(PulseMedia, DefaultDevicesAskedForWhileTheServerIsSilentMoveToItWhenItAnswers) {
  // The server's defaults: a's microphone records kelo_mic's monitor, b plays into kelo_out.
  ASSERT_GE(daemon.LoadNullSink("kelo_mic", "Kelo-Mic"), 0);
  ASSERT_EQ(daemon.Run({"pactl", "set-default-source", "kelo_mic.monitor"}), 0);
  ASSERT_EQ(daemon.Run({"pactl", "set-default-sink", "kelo_out"}), 0);
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon.pid()};
  MediaPair p;
  ASSERT_TRUE(p.Connect());
  Completions playout, mic;
  ASSERT_EQ(p.b->StartAudioPlayoutByIndex(0, playout.callback()), 0);
  ASSERT_EQ(p.a->StartAudioRecordingByIndex(0, mic.callback()), 0);
  ASSERT_EQ(playout.Wait(0), 1u);
  ASSERT_EQ(mic.Wait(0), 1u);
  EXPECT_EQ(std::get<1>(playout.First()), "Null Playout");
  EXPECT_NE(std::get<1>(mic.First()), "Monitor of Kelo-Mic");
  EXPECT_EQ(testsupport::NodrixLogLinesWith("until the sound server answers"), 2u);

  ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
  const std::string file = dir.File("moved.raw");
  auto recorder = Record("kelo_out", file);
  ASSERT_TRUE(WaitForFileSize(file, 4800, 15s)) << daemon.Log();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return playout.Count(0) == 2 && mic.Count(0) == 2; }, 30s))
      << "playout completions " << playout.Count(0) << ", microphone completions " << mic.Count(0);
  {
    std::lock_guard<std::mutex> lock(playout.mu);
    EXPECT_EQ(playout.calls.back(), std::make_tuple(0, std::string("Kelo-Speaker"), 2, kRate));
  }
  {
    std::lock_guard<std::mutex> lock(mic.mu);
    EXPECT_EQ(mic.calls.back(), std::make_tuple(0, std::string("Monitor of Kelo-Mic"), 1, kRate));
  }
  // Each move is logged after its completion has been handed on.
  EXPECT_TRUE(testsupport::WaitUntil(
      [] {
        return testsupport::NodrixLogLinesWith("playout moved to Kelo-Speaker") >= 1 &&
               testsupport::NodrixLogLinesWith("recording moved to Monitor of Kelo-Mic") >= 1;
      },
      10s));
  EXPECT_EQ(testsupport::NodrixLogLinesWith("playout moved to Kelo-Speaker"), 1u);
  EXPECT_EQ(testsupport::NodrixLogLinesWith("recording moved to Monitor of Kelo-Mic"), 1u);

  // End to end through both moved devices: a tone played into kelo_mic is recorded by a's
  // microphone, crosses to b and is heard in kelo_out.
  const std::string tone_file = dir.File("mic_tone.raw");
  auto tone = pulsetest::Tone(kRate, 660.0, kRate * 60, 10000);
  testsupport::WriteWholeFile(tone_file,
                              std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
  auto player = daemon.Start({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                              "--channels=1", "--device=kelo_mic", tone_file});
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return pulsetest::ToneSeconds(pulsetest::RawSamples(file), kRate) >= 1.5; }, 15s, 100ms))
      << "the tone is not heard in the server's default sink";
  recorder->KillAndWait(SIGINT);
  EXPECT_NEAR(pulsetest::PeakFrequency(pulsetest::RawSamples(file), kRate, 200, 1000), 660.0, 1.0);
}

}  // namespace
