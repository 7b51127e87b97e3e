// What a gateway stream sends on a peer-to-peer slot: frames at the slot's first size, latency
// by each mode against a gateway clock with a known offset, probes and video-time reports back to
// the gateway at their cadence, report bodies to the application, encoded frames and a recording.
#include <cstdio>
#include <cstring>
#include <dirent.h>

#include "frame_format_probe.h"
#include "log_site_clock.h"
#include "media_fixture.h"
#include "p2p_manager_fixture.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace p2pmanagertest {
namespace {

constexpr int64_t kGatewayLag = 3000;  // the gateway's clock runs this far behind

// An ffmpeg-made H.264 clip as the gateway sends it: access units and their key-frame flags.
struct Clip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> keys;
};
Clip MakeClip(const std::string& dir, int width, int height) {
  Clip clip;
  for (const auto& p :
       mediafixture::ReadPackets(mediafixture::MakeVideo(dir, "libx264", 3, width, height), false)) {
    clip.units.push_back(p.data);
    clip.keys.push_back(p.key);
  }
  return clip;
}

std::vector<int64_t> TimesOf(const std::vector<GatewayText>& texts) {
  std::vector<int64_t> out;
  for (const GatewayText& t : texts) out.push_back(json::parse(t.text)["time"].get<int64_t>());
  return out;
}

std::string Probe(const std::string& path) {
  std::string out;
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
      "-of csv=p=0 '" +
      path + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(name);
      }
    }
    closedir(d);
  }
  return out;
}

TEST_F(P2PManagerTest, FramesLatencyProbesAndReportsByLatencyMode) {
  struct Case {
    int mode;
    int64_t low, high;  // the latency expected: transit only (modes 0, 1) or offset + transit (mode 2)
    bool record;
  } cases[] = {{0, 0, 1500, false}, {1, 0, 1500, true}, {2, kGatewayLag - 500, kGatewayLag + 1500, false}};
  testsupport::TempDir clips;
  const Clip hd = MakeClip(clips.path(), 1280, 720);
  const Clip full_hd = MakeClip(clips.path(), 1920, 1080);
  ASSERT_FALSE(hd.units.empty() || full_hd.units.empty()) << "ffmpeg could not make the clips";
  for (const Case& c : cases) {
    SCOPED_TRACE("latency_mode " + std::to_string(c.mode));
    testsupport::TempDir dir;
    std::string extra = "\"latency_mode\":" + std::to_string(c.mode);
    if (c.record) extra += ",\"file_path\":\"" + dir.path() + "\"";
    Init(extra);
    auto gateway = Stream(2, kGatewayLag);
    gateway->SendOffsets(kGatewayLag);
    gateway->StartClip(hd.units, hd.keys);
    ASSERT_EQ(Connect({2}, {0}), 1);
    ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
    ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= 20; }, 20s));
    gateway->StartClip(full_hd.units, full_hd.keys);
    const size_t before = heard_.Copy(heard_.frames).size();
    ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= before + 40; }, 20s));
    // Every frame reaches the application at the first size.
    for (const auto& f : heard_.Copy(heard_.frames)) {
      ASSERT_EQ(f.width, 1280);
      ASSERT_EQ(f.height, 720);
    }
    // Latency against the gateway's clock.
    ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.latencies).size() >= 5; }, 15s))
        << ::testing::PrintToString(LogWith("recieve the gateway msg")) << gateway->TextsOfType(0).size();
    const auto latencies = heard_.Copy(heard_.latencies);
    // A sanitizer slows the decoder: frames queue, and the latency grows with them.
    const int64_t slack = testsupport::UnderSanitizer() ? 6000 : 0;
    for (size_t i = latencies.size() - 3; i < latencies.size(); ++i) {
      EXPECT_GE(latencies[i].second, c.low) << i;
      EXPECT_LE(latencies[i].second, c.high + slack) << i;
    }
    // Latency steps come more than 100 ms apart. This side's clock reads each a moment after the
    // decision, which on a busy machine can be tens of ms late for one call and so shortens one
    // spacing and lengthens the next: each spacing is told from one per frame (33 ms), and their
    // mean, where those moments cancel out but at the two ends, is held to the 100 ms.
    const bool sanitized = testsupport::UnderSanitizer();
    for (size_t i = 1; i < latencies.size(); ++i) {
      EXPECT_GT(latencies[i].first - latencies[i - 1].first, 50) << i;
    }
    const double mean_spacing = static_cast<double>(latencies.back().first - latencies.front().first) /
                                static_cast<double>(latencies.size() - 1);
    EXPECT_GT(mean_spacing, sanitized ? 90.0 : 95.0);
    // Video-time reports at least 200 ms apart; probes at the first frame, then over 1000 ms apart.
    // They keep coming while the test reads the latencies: wait for the fifth rather than count at once.
    WaitUntil([&] { return TimesOf(gateway->TextsOfType(60)).size() >= 5; }, 15s);
    const std::vector<int64_t> reports = TimesOf(gateway->TextsOfType(60));
    ASSERT_GE(reports.size(), 5u);
    for (size_t i = 1; i < reports.size(); ++i)
      EXPECT_GE(reports[i] - reports[i - 1], sanitized ? 100 : 190) << i;
    ASSERT_TRUE(WaitUntil([&] { return gateway->TextsOfType(0).size() >= 3; }, 15s));
    const std::vector<int64_t> probes = TimesOf(gateway->TextsOfType(0));
    for (size_t i = probes.size() - 2; i < probes.size(); ++i) {
      EXPECT_GT(probes[i] - probes[i - 1], sanitized ? 700 : 950) << i;
    }
    const std::string last_report = gateway->TextsOfType(60).back().text;
    const json report = json::parse(last_report);
    EXPECT_EQ(last_report, "{\n\t\"time\":\t" + std::to_string(report["time"].get<int64_t>()) +
                               ",\n\t\"vcct\":\t" + std::to_string(report["vcct"].get<int64_t>()) +
                               ",\n\t\"type\":\t60\n}");

    // Report bodies, decoded.
    ASSERT_EQ(gateway->SendText(R"({"type":91,"body":"aGVsbG8="})"), 0);
    ASSERT_EQ(gateway->SendText(R"({"type":21,"body":"d29ybGQ="})"), 0);
    ASSERT_EQ(gateway->SendText(R"({"type":91,"body":7})"), 0);
    ASSERT_EQ(gateway->SendText("not json"), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return heard_.Copy(heard_.reports).size() == 1 && heard_.Copy(heard_.ai_reports).size() == 1; },
        15s));
    EXPECT_EQ(heard_.Copy(heard_.reports), std::vector<std::string>{gwid_ + "|hello|1"});
    EXPECT_EQ(heard_.Copy(heard_.ai_reports), std::vector<std::string>{gwid_ + "|world"});
    EXPECT_TRUE(WaitUntil([&] { return !LogWith("kGetewayUsrReport, get body failed").empty(); }, 15s));
    EXPECT_TRUE(WaitUntil(
        [&] { return !LogWith("onCustomDataFromDataChannel, parse json failed, gwid=" + gwid_).empty(); },
        15s));
    // Encoded H.264 frames (codec 0: neither H.265 nor AV1).
    const auto codecs = heard_.Copy(heard_.encoded_codecs);
    ASSERT_FALSE(codecs.empty());
    for (int codec : codecs) EXPECT_EQ(codec, 0);

    gateway->StopMedia();
    KELO_destroy();
    if (c.record) {
      const auto files = FilesIn(dir.path(), ".ts");
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].rfind(gwid_ + "_2_", 0), 0u) << files[0];
      const std::string probed = Probe(dir.path() + "/" + files[0]);
      EXPECT_EQ(probed.substr(0, probed.find('\n')), "h264,1280,720") << probed;
    }
    std::lock_guard<std::mutex> lock(heard_.mutex);
    heard_.frames.clear();
    heard_.latencies.clear();
    heard_.reports.clear();
    heard_.ai_reports.clear();
    heard_.encoded_codecs.clear();
    heard_.log.clear();
  }
}

// The application registers its frame callback again and again while a slot's 1280×720 frames
// arrive, with formats of more bytes a pixel than the one before: every frame is converted into a
// buffer that holds it, and the library shuts down cleanly.
TEST_F(P2PManagerTest, FrameFormatSwitchedAtRunTime) {
  testsupport::TempDir clips;
  const Clip hd = MakeClip(clips.path(), 1280, 720);
  ASSERT_FALSE(hd.units.empty()) << "ffmpeg could not make the clip";
  Init();
  auto gateway = Stream(1);
  gateway->StartClip(hd.units, hd.keys);
  ASSERT_EQ(Connect({1}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 1 0 2"));
  testsupport::FrameFormatProbe probe;
  EXPECT_EQ(testsupport::SwitchFormatsWhileFramesFlow(probe, {0, 3, 2, 1, 3, 2, 0, 2, 1}), "");
  gateway->StopMedia();
  KELO_destroy();  // before the probe goes
}

TEST_F(P2PManagerTest, ReceivedVideoIsPushedToRtmpUnderTheStreamsName) {
  const std::string url = testsupport::TestbedValue("KELO_RTMP_URL");
  const std::string recorded = testsupport::TestbedValue("KELO_RTMP_RECORD_DIR");
  ASSERT_FALSE(url.empty() || recorded.empty());
  testsupport::TempDir clips;
  const Clip hd = MakeClip(clips.path(), 1280, 720);
  Init("\"push_path\":\"" + url + "/\"");
  auto gateway = Stream(2);
  gateway->StartClip(hd.units, hd.keys);
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.encoded_codecs).size() >= 60; }, 20s));
  gateway->StopMedia();
  KELO_destroy();  // ends the push
  // nginx records the push as <gwid>_2-<time>.flv: video only, at the stream's size.
  std::string probed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& name : FilesIn(recorded, ".flv")) {
          if (name.rfind(gwid_ + "_2-", 0) != 0) continue;
          probed = Probe(recorded + "/" + name);
          return probed.rfind("h264,1280,720", 0) == 0;
        }
        return false;
      },
      10s))
      << probed;
}

TEST_F(P2PManagerTest, GatewayTextIsReadWithinItsLength) {
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);  // bound; no gateway needed
  const std::string text = R"({"type":91,"body":"aGVsbG8="})";
  // Exactly the text's bytes, no NUL after them: a read past them is seen by the sanitizer.
  std::unique_ptr<char[]> bytes(new char[text.size()]);
  std::memcpy(bytes.get(), text.data(), text.size());
  Manager()->onCustomDataFromDataChannel((gwid_ + "_2").c_str(), bytes.get(), static_cast<int>(text.size()),
                                         false, nullptr);
  EXPECT_EQ(heard_.Copy(heard_.reports), std::vector<std::string>{gwid_ + "|hello|0"});
  // An unbound stream's text is dropped with a warning.
  Manager()->onCustomDataFromDataChannel((gwid_ + "_5").c_str(), text.c_str(),
                                         static_cast<int>(text.size() + 1), true, nullptr);
  EXPECT_EQ(heard_.Copy(heard_.reports).size(), 1u);
  EXPECT_FALSE(
      LogWith("onCustomDataFromDataChannel, conn_fd invalid, gwid=" + gwid_ + ", stream_id=5, conn_fd=-1")
          .empty());
}

// Gateway times that no millisecond clock holds: echoes and offsets that carry one are dropped
// with a warning and move nothing; at the limit (2^53) an offset is taken.
TEST_F(P2PManagerTest, OutOfRangeLatencyTimesAreDroppedWithAWarning) {
  testsupport::ScopedUnlimitedLogSites unlimited;  // a warning for every value the gateway sends
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);  // bound; no gateway needed
  const std::string user = gwid_ + "_2";
  auto send = [&](const std::string& text) {
    Manager()->onCustomDataFromDataChannel(user.c_str(), text.c_str(), static_cast<int>(text.size() + 1),
                                           true, nullptr);
  };
  const int64_t now = SteadyMs();
  send(R"({"type":1,"index":2,"time":)" + std::to_string(now - 40) + R"(,"offset":40})");
  const int64_t offset = Manager()->slot_latency_offset(0);
  ASSERT_NE(offset, 0);
  size_t echo_warnings = 0, offset_warnings = 0;
  for (const std::string value : {"1e400", "-1e400", "1e300", "-9.3e18", "9223372036854775807",
                                  "-9223372036854775808", "9007199254740994", "-9007199254740994"}) {
    SCOPED_TRACE(value);
    send(R"({"type":0,"time":)" + value + "}");
    EXPECT_EQ(LogWith("onCustomDataFromDataChannel, time out of range, gwid=" + gwid_).size(),
              ++echo_warnings);
    for (const std::string& m :
         {R"({"type":1,"index":2,"time":)" + value + R"(,"offset":40})",
          R"({"type":1,"index":2,"time":)" + std::to_string(now) + R"(,"offset":)" + value + "}",
          R"({"type":1,"index":2,"time":)" + std::to_string(now) + R"(,"offset":40,"capture":)" + value +
              "}"}) {
      send(m);
      EXPECT_EQ(
          LogWith("onCustomDataFromDataChannel, kLatencyOffset, value out of range, gwid=" + gwid_).size(),
          ++offset_warnings)
          << m;
      EXPECT_EQ(Manager()->slot_latency_offset(0), offset) << m;
    }
  }
  send(R"({"type":1,"index":2,"time":)" + std::to_string(now) +
       R"(,"offset":40,"capture":9007199254740992})");
  send(R"({"type":0,"time":-9007199254740992})");
  EXPECT_EQ(LogWith("out of range").size(), echo_warnings + offset_warnings);
}

TEST(P2PManagerUnits, LatencyWrapAndSafeNames) {
  struct Wrap {
    int64_t in, out;
  } wraps[] = {{0, 0}, {-5, 0}, {47721859, 47721859}, {47721860, 1}, {47721861, 2}, {2 * 47721859 + 1, 1}};
  for (const Wrap& w : wraps) EXPECT_EQ(KeloManager::WrapLatency(w.in), w.out) << w.in;
  struct Name {
    const char* in;
    const char* out;
  } names[] = {{"gw1", "gw1"},  {"../etc", "___etc"}, {"a/b\\c", "a_b_c"},
               {"x\ny", "x_y"}, {"v1.2", "v1.2"},     {"gw%ST%D", "gw_ST_D"}};
  for (const Name& n : names) EXPECT_EQ(KeloManager::SafeNamePart(n.in), n.out) << n.in;
}

}  // namespace
}  // namespace p2pmanagertest
