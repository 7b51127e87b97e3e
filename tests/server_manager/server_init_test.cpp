// Server-mode initialisation on its own: the audio flags and their lines, the forward-error-
// correction rates handed to the media library (seen in its own log line, forwarded to ours), and the
// room signalling's TLS setting it leaves in force.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/sdk_logger.h"
#include "line_recorder.h"
#include "manager/server/kelo_manager_server.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// A configuration the manager initialises with, no connection made: the given host text, port 8080.
InitConfig LocalConfig(const std::string& hosts = "127.0.0.1") {
  InitConfig config;
  config.device_id = "op-init";
  config.rtc_server_ip = hosts;
  config.rtc_server_port = 8080;
  config.max_streams = 2;
  return config;
}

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
    InitConfig config = LocalConfig();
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
    const InitConfig config = LocalConfig(c.hosts);
    auto manager = std::make_shared<KeloManagerServer>();
    EXPECT_EQ(manager->InitJson("op-init", config), c.result);
    EXPECT_EQ(manager->rtcGetServerUrl(), c.urls);
    // The repeating tasks start only with a successful initialisation.
    EXPECT_EQ(manager->pub_stream_task() != -1, c.result == 1);
    manager->Destroy();
  }
}

// The room signalling's CA file as the media library holds it now.
std::string CaFileInForce() {
  char* text = RtcGetSignalTlsCaFile();
  const std::string file = text ? text : "";
  std::free(text);
  return file;
}

// The signalling TLS setting over a run of initialisations, each after what the application did
// before it: verification is always on afterwards; a CA file the application chose itself stays
// (across sessions too) until it hands the choice back; a file the library put in force at an
// earlier initialisation is not taken for the application's.
TEST(ServerManagerInit, SignalTlsKeepsTheApplicationsOwnCaFile) {
  const std::string kLine =
      "Module[Init] : KeloManagerServer::InitJson signalling TLS verification on, ca file:";
  const std::string kKept =
      "; the application's own from RtcSetSignalTlsVerify, kept (RtcSetSignalTlsVerify(true, null) before "
      "KELO_initJson gives the choice back)";
  const std::string kReplaces =
      "; it replaces an earlier RtcSetSignalTlsVerify, call that after KELO_initJson to change it";
  enum class Before { kNothing, kOnWithFile, kOnWithoutFile, kOff };
  struct Step {
    const char* name;
    Before before;
    const char* configured;  // the configuration's certificate
    const char* in_force;    // the CA file afterwards ("" the system's store)
    std::string line;        // the initialisation's TLS line, whole
  } steps[] = {
      {"the application's file", Before::kOnWithFile, "", "/app/ca.pem", kLine + "/app/ca.pem" + kKept},
      {"still the application's in the next session", Before::kNothing, "/conf/ca.pem", "/app/ca.pem",
       kLine + "/app/ca.pem" + kKept},
      {"choice given back", Before::kOnWithoutFile, "/conf/ca.pem", "/conf/ca.pem", kLine + "/conf/ca.pem"},
      {"the library's own file goes with its configuration", Before::kNothing, "", "", kLine + "(system)"},
      {"turned off", Before::kOff, "/conf/ca.pem", "/conf/ca.pem", kLine + "/conf/ca.pem" + kReplaces},
      {"the configured file again", Before::kNothing, "/conf/other.pem", "/conf/other.pem",
       kLine + "/conf/other.pem"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.before) {
      case Before::kNothing:
        break;
      case Before::kOnWithFile:
        RtcSetSignalTlsVerify(true, "/app/ca.pem");
        break;
      case Before::kOnWithoutFile:
        RtcSetSignalTlsVerify(true, nullptr);
        break;
      case Before::kOff:
        RtcSetSignalTlsVerify(false, nullptr);
        break;
    }
    LineRecorder lines;
    InitConfig config = LocalConfig();
    config.certificate = step.configured;
    auto manager = std::make_shared<KeloManagerServer>();
    ASSERT_EQ(manager->InitJson("op-init", config), 1);
    EXPECT_TRUE(RtcGetSignalTlsVerify());
    EXPECT_EQ(CaFileInForce(), step.in_force);
    EXPECT_EQ(lines.count("signalling TLS verification on"), 1u);
    EXPECT_EQ(lines.count(step.line), 1u);
    EXPECT_EQ(lines.count(step.line + ";"), 0u) << "the line goes on after what was expected";
    manager->Destroy();
  }
  RtcSetSignalTlsVerify(true, nullptr);
}

}  // namespace
