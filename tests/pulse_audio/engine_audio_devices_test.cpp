// The configured playout and recording devices handed to an engine's device managers, against a
// sound server with two null sinks: a name or id of a listed device is taken without a word, one
// that matches no device gives a warning and leaves the default device.
#include "remote/engine_audio_devices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "pulse/pulse_connection.h"
#include "pulse_daemon.h"
#include "strova_api.h"

namespace {

class WarnLines {
 public:
  WarnLines() { SdkLogger::Instance().SetLogCallback(this, &WarnLines::On); }
  ~WarnLines() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static void On(void* user, const char* text, int) {
    auto* self = static_cast<WarnLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(EngineAudioDevices, ListedNamesAreTakenAndAnUnknownOneWarnsAndKeepsTheDefault) {
  pulsetest::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  ASSERT_GE(daemon.LoadNullSink("kelo_a", "Kelo-Speaker-A"), 0);
  ASSERT_GE(daemon.LoadNullSink("kelo_b", "Kelo-Speaker-B"), 0);
  nodrix::pulse::SetServer(daemon.server());
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  ASSERT_NE(engine, nullptr);
  WarnLines lines;
  struct Case {
    const char* play;
    const char* record;
    size_t play_warnings, record_warnings;
  } cases[] = {
      {"kelo_b", "kelo_b.monitor", 0, 0},                     // by id
      {"Kelo-Speaker-A", "Monitor of Kelo-Speaker-A", 0, 0},  // by name
      {"kelo_c", "", 1, 0},
      {"", "kelo_c.monitor", 0, 1},
      {"kelo_b.monitor", "kelo_b", 1, 1},  // a source is no playout device, a sink no microphone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.play) + " / " + c.record);
    const size_t play_before = lines.Count("audio_play names no device");
    const size_t record_before = lines.Count("audio_record names no device");
    ChooseEngineAudioDevices(engine, c.play, c.record);
    EXPECT_EQ(lines.Count("audio_play names no device") - play_before, c.play_warnings);
    EXPECT_EQ(lines.Count("audio_record names no device") - record_before, c.record_warnings);
  }
  EXPECT_EQ(lines.Count("audio_play names no device, the default device is used: kelo_c"), 1u);
  EXPECT_EQ(lines.Count("audio_record names no device, the default device is used: kelo_c.monitor"), 1u);
  DestroyStrovaEngine(engine);
  nodrix::pulse::SetServer("");
}

}  // namespace
