// Server-mode initialisation on its own: the audio flags and their lines, and the forward-error-
// correction rates handed to the media library (seen in its own log line, forwarded to ours).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/sdk_logger.h"
#include "line_recorder.h"
#include "manager/server/kelo_manager_server.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(ServerManagerInit, AudioFlagsAndFecRatesFromTheConfiguration) {
  testsupport::TempDir logs;
  SdkLogger::Instance().SetLogDir(logs.path() + "/");
  SdkLogger::Instance().SetMode(1);  // the media library's lines are forwarded while file logging is on
  struct Case {
    const char* name;
    int32_t fec_enable, up, down, audio_enable, audio_receive;
    const char* media_line;  // the media library's line for the rates it was given
    const char* fec_line;    // ours; "" when none may appear
    bool send, receive;
  } cases[] = {
      {"defaults", 0, 0, 0, 0, 1, "RtcSetFecRate up_fec_rate:-1 down_fec_rate:-1", "", false, true},
      {"fec on, rates absent", 1, 0, 0, 1, 0, "RtcSetFecRate up_fec_rate:0 down_fec_rate:0",
       "Module[Init] : server use fec, up fec rate:0 down fec rate:0", true, false},
      {"fec on with rates", 2, 20, 30, 0, 0, "RtcSetFecRate up_fec_rate:20 down_fec_rate:30",
       "Module[Init] : server use fec, up fec rate:20 down fec rate:30", false, false},
      {"fec negative: off", -3, 40, 50, 1, 1, "RtcSetFecRate up_fec_rate:-1 down_fec_rate:-1", "", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder lines;
    InitConfig config;
    config.device_id = "op-init";
    config.rtc_server_ip = "127.0.0.1";
    config.rtc_server_port = 8080;
    config.max_streams = 2;
    config.fec_enable = c.fec_enable;
    config.up_fec_rate = c.up;
    config.down_fec_rate = c.down;
    config.audio_enable = c.audio_enable;
    config.audio_receive = c.audio_receive;
    auto manager = std::make_shared<KeloManagerServer>();
    ASSERT_EQ(manager->InitJson("op-init", config), 1);
    EXPECT_EQ(manager->audio_send_enabled(), c.send);
    EXPECT_EQ(manager->audio_receive_enabled(), c.receive);
    EXPECT_EQ(lines.count("Module[Init] : Audio Stream was enabled "), c.send ? 1u : 0u);
    EXPECT_EQ(lines.count("Module[Init] : Audio Receive was enabled "), c.receive ? 1u : 0u);
    EXPECT_EQ(lines.count("use fec"), *c.fec_line ? 1u : 0u);
    if (*c.fec_line) {
      EXPECT_EQ(lines.count(c.fec_line), 1u);
    }
    testsupport::WaitUntil([&] { return lines.count(c.media_line) > 0; }, 5s);
    EXPECT_EQ(lines.count(c.media_line), 1u);
    manager->Destroy();
  }
  SdkLogger::Instance().SetMode(0);
  SdkLogger::Instance().ReleaseLoggers(true);
}

TEST(ServerManagerInit, OnlyTheHostTextDecides) {
  // An empty host text fails; one with only separators succeeds with no address at all.
  struct Case {
    const char* hosts;
    int32_t result;
    const char* urls;
  } cases[] = {
      {"", static_cast<int32_t>(0xfefffffd), ""},
      {";", 1, ""},
      {";;127.0.0.1;", 1, "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    InitConfig config;
    config.device_id = "op-init";
    config.rtc_server_ip = c.hosts;
    config.rtc_server_port = 8080;
    config.max_streams = 2;
    auto manager = std::make_shared<KeloManagerServer>();
    EXPECT_EQ(manager->InitJson("op-init", config), c.result);
    EXPECT_EQ(manager->rtcGetServerUrl(), c.urls);
    // The repeating tasks start only with a successful initialisation.
    EXPECT_EQ(manager->pub_stream_task() != -1, c.result == 1);
    manager->Destroy();
  }
}

}  // namespace
