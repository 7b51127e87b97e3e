// The configured audio devices of a library initialised in server mode, through the exports against
// the testbed with the gateway simulator as the gateway and a private sound server with two
// microphones (each its own tone) and two speakers: the gateway hears the microphone that
// "audio_record" names, the gateway's audio plays on the speaker that "audio_play" names, and a
// name that matches no device gives one warning and the default device.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "audio_rig.h"
#include "gateway_process.h"
#include "server_live.h"
#include "temp_dir.h"
#include "tone_analysis.h"

namespace {

using namespace std::chrono_literals;
using pulsetest::AudioRig;
using serverlive::json;
using testsupport::WaitUntil;

// The lines the application's log callback receives while this object lives.
class AppLog {
 public:
  AppLog() { KELO_registerLogCallback(this, &AppLog::OnLine); }
  ~AppLog() { KELO_registerLogCallback(nullptr, nullptr); }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  static void OnLine(void* user, const char* text, int) {
    auto* self = static_cast<AppLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ServerAudioDevicesLive : public serverlive::ServerLive {
 protected:
  // The audio the gateway received from this operator: its frame count and file (0 and empty
  // before any).
  static std::pair<int, std::string> GatewayHeard(gwtest::GatewayProcess& gateway, const std::string& user) {
    const json records = gateway.control().Records();
    const json& state = records["state"];
    if (!state.contains("links")) return {0, ""};
    for (const json& link : state["links"]) {
      if (link.value("user", "") != user || !link.contains("received")) continue;
      for (const json& r : link["received"]) {
        if (r.value("kind", "") == "audio") return {r.value("frames", 0), r.value("file", "")};
      }
    }
    return {0, ""};
  }
};

TEST_F(ServerAudioDevicesLive, TheConfiguredMicrophoneAndSpeakerAreUsedAndANameOfNoDeviceWarns) {
  AudioRig rig;
  ASSERT_TRUE(rig.ready()) << rig.daemon().Log();
  testsupport::TempDir dir;
  const std::string clip = dir.File("clip.mkv");
  ASSERT_TRUE(gwtest::MakeTestClip(clip, 4));
  for (const AudioRig::DeviceCase& c : AudioRig::DeviceCases()) {
    SCOPED_TRACE(std::string(c.record) + " / " + c.play);
    testsupport::TempDir records;
    const std::string gw = serverlive::Unique("gw");
    AppLog log;
    ASSERT_EQ(
        testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_,
                                           "\"audio_enable\":1,\"audio_record\":\"" + std::string(c.record) +
                                               "\",\"audio_play\":\"" + c.play + "\"")),
        1);
    gwtest::GatewayProcess gateway("http://127.0.0.1:" + std::to_string(room_port_), gw, gw, clip,
                                   records.path(), {"--channels", "track_video0,track_audio0"});
    ASSERT_TRUE(gateway.WaitJoined());
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gw.c_str(), "", 1, streams, windows), 1);

    // Five seconds of the operator's audio reach the gateway.
    ASSERT_TRUE(WaitUntil([&] { return GatewayHeard(gateway, device_).first >= 250; }, 30s))
        << "the gateway received " << GatewayHeard(gateway, device_).first << " audio frames";

    // The gateway's audio plays on one speaker only.
    const AudioRig::Speakers speakers = rig.Listen(c.speaker, c.quiet, dir.path());
    EXPECT_GT(speakers.playing.first_share(), 0.5) << pulsetest::Describe(c.speaker, speakers.playing);
    EXPECT_EQ(speakers.quiet.first, 0u) << pulsetest::Describe(c.quiet, speakers.quiet);

    // The gateway heard one microphone's tone.
    const std::string file = GatewayHeard(gateway, device_).second;
    ASSERT_EQ(KELO_disconnect(windows, 1), 1);
    // The gateway finishes the file once the operator's audio is unpublished.
    std::vector<int16_t> heard;
    EXPECT_TRUE(WaitUntil(
        [&] { return (heard = pulsetest::DecodedAudio(file, dir.File("gateway.raw"))).size() >= 48000 * 2; },
        15s))
        << file;
    const auto gateway_shares = AudioRig::MicrophoneShares(heard, c.mic_hz);
    EXPECT_GT(gateway_shares.first_share(), 0.9) << pulsetest::Describe("gateway", gateway_shares);
    EXPECT_EQ(gateway_shares.second, 0u) << pulsetest::Describe("gateway", gateway_shares);
    std::printf("%s\n%s\n%s\n", pulsetest::Describe(c.speaker, speakers.playing).c_str(),
                pulsetest::Describe(c.quiet, speakers.quiet).c_str(),
                pulsetest::Describe("gateway", gateway_shares).c_str());

    EXPECT_EQ(log.Count(std::string("audio_record names no device, the default device is used: ") + c.record),
              c.warnings);
    EXPECT_EQ(log.Count(std::string("audio_play names no device, the default device is used: ") + c.play),
              c.warnings);
    KELO_destroy();
  }
}

}  // namespace
