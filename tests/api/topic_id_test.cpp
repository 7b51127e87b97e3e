// Gateway and device ids that cannot stand in an MQTT topic ("kelo/" + id), and the empty gateway
// id, against mosquitto and the service simulator: every export that takes a gateway id refuses
// them with its code and one warning line, nothing reaches the broker, and the library's MQTT link
// stays up; a configured id with a control character (a NUL included) fails initialisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/kelo_hidden_api.h"
#include "api_test_support.h"
#include "kelo_remote.h"
#include "mqtt_watch.h"
#include "sim_control.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using apitest::LogRecorder;
using apitest::PrivateConfig;
using apitest::StateRecorder;
using testsupport::WaitUntil;

// Ids a topic level cannot take, with what makes each so; each starts with "idchk", which no topic
// on the broker may then carry.
const std::vector<std::pair<std::string, std::string>>& BadIds() {
  static const std::vector<std::pair<std::string, std::string>> ids = {
      {"idchk\x01"
       "ctl",
       "control character"},
      {"idchk\nline", "control character"},
      {"idchk\x7f"
       "del",
       "control character"},
      {"idchk\xc2\x85"
       "c1",
       "control character"},
      {"idchk+plus", "topic character '+'"},
      {"idchk#hash", "topic character '#'"},
      {"idchk/level", "topic character '/'"},
      {"idchk\xff"
       "bad",
       "not UTF-8"},
      {"idchk\xc0\xaf"
       "overlong",
       "not UTF-8"},
      {"idchk\xed\xa0\x80"
       "surrogate",
       "not UTF-8"},
      {"idchk\xef\xbf\xbe"
       "nonchar",
       "Unicode non-character"},
      {"idchk" + std::string(95, 'g'), "100 bytes, at most 99 allowed"},
  };
  return ids;
}

// The gateway ids every export refuses: those above, and the empty id, which names no gateway.
std::vector<std::pair<std::string, std::string>> BadGatewayIds() {
  std::vector<std::pair<std::string, std::string>> ids = BadIds();
  ids.emplace_back("", "empty");
  return ids;
}

struct GatewayExport {
  const char* name;
  int refused;                                // the code a refused id answers
  std::function<int(const char* gwid)> call;  // KELO_getGwInfo: 0 for null, else 1
};

const std::vector<GatewayExport>& GatewayExports() {
  static int streams[1] = {0};
  static int windows[1] = {0};
  static const short audio[480] = {};
  static const std::vector<GatewayExport> exports = {
      {"KELO_connect", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_connect(id, nullptr, 1, streams, windows); }},
      {"KELO_connectField", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_connectField(id, 1, streams, windows, 1, nullptr); }},
      {"KELO_audioMute", KELO_ERR_INVALID_ARGS, [](const char* id) { return KELO_audioMute(id, true); }},
      {"KELO_diagRequest", KELO_ERR_INVALID_ARGS, [](const char* id) { return KELO_diagRequest(id); }},
      {"KELO_digitalResize", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_digitalResize(id, 0, 0, 0, 10, 10, 100, 100); }},
      {"KELO_digitalResizeDouble", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_digitalResizeDouble(id, 0, 0, 0, 10, 0, 10, 10, 0, 10, 100, 100); }},
      {"KELO_externAudioData", KELO_ERR_EXTERN_AUDIO,
       [](const char* id) { return KELO_externAudioData(id, audio, sizeof(audio), 1, 48000); }},
      {"KELO_fieldDeviceEncodeConfig", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_fieldDeviceEncodeConfig(id, 0, "{\"bitrate\":1000}"); }},
      {"KELO_reinitRtc", KELO_ERR_INVALID_ARGS, [](const char* id) { return KELO_reinitRtc(id, 0, "{}"); }},
      {"KELO_requestPermission", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_requestPermission(id, 1); }},
      {"KELO_sendControlData", KELO_ERR_INVALID_ARGS,
       [](const char* id) { return KELO_sendControlData(id, "go", 2, 1); }},
      {"KELO_remoteSSH", KELO_ERR_INVALID_ARGS, [](const char* id) { return KELO_remoteSSH(id, 0, "{}"); }},
      {"KELO_getGwInfo", 0, [](const char* id) { return KELO_getGwInfo(id) ? 1 : 0; }},
  };
  return exports;
}

// A control byte in a line, its final line break aside (some of the library's lines end in one).
bool HasRawControlByte(const std::string& line) {
  const size_t end = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

class TopicIds : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = "op-ids-" + std::to_string(getpid());
    port_ = testsupport::TestbedPort("KELO_MQTT_PORT");
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(sim_.ResetFor(device_));
  }
  void TearDown() override {
    KELO_destroy();
    sim_.ResetFor(device_);
  }
  std::string device_;
  int port_ = 0;
  testsupport::SimControl sim_;
};

TEST_F(TopicIds, EveryGatewayExportRefusesWhatNoTopicTakesAndTheLinkStaysUp) {
  LogRecorder log;
  StateRecorder states;
  ASSERT_EQ(KELO_initJson(PrivateConfig(device_, port_).c_str()), KELO_OK);
  testsupport::MqttWatch watch(port_, {"kelo/#"});
  ASSERT_TRUE(watch.ready());
  const size_t states_before = states.States().size();

  for (const GatewayExport& e : GatewayExports()) {
    for (const auto& [id, why] : BadGatewayIds()) {
      SCOPED_TRACE(std::string(e.name) + " with an id of " + why);
      log.Clear();
      EXPECT_EQ(e.call(id.c_str()), e.refused);
      const std::string expected = std::string("[CALL]") + e.name + ", param gwid refused: " + why;
      bool warned = false;
      size_t call_lines = 0;  // the warning only: the operation's own line says it ran
      for (const std::string& line : log.Lines()) {
        if (line.find("idchk") != std::string::npos) {
          EXPECT_FALSE(HasRawControlByte(line)) << line;
        }
        if (line.rfind("2 ", 0) == 0 && line.find(expected) != std::string::npos) warned = true;
        if (line.find("[CALL]") != std::string::npos) ++call_lines;
      }
      EXPECT_TRUE(warned) << "no warning \"" << expected << "\"";
      EXPECT_EQ(call_lines, 1u);
    }
  }

  // A valid id still goes out on the same link: the broker did not drop the library's client.
  const std::string gateway = "gw-ids-" + std::to_string(getpid());
  EXPECT_EQ(KELO_requestPermission(gateway.c_str(), 1), KELO_OK);
  EXPECT_TRUE(watch.WaitFor("kelo/" + gateway, 30s));
  for (const testsupport::MqttSeen& seen : watch.Messages()) {
    EXPECT_EQ(seen.topic.find("idchk"), std::string::npos)
        << "a refused id reached the broker: " << seen.topic;
    EXPECT_NE(seen.topic, "kelo/") << "something was sent for the empty id";
  }
  const std::vector<int> seen_states = states.States();
  for (size_t i = states_before; i < seen_states.size(); ++i) {
    EXPECT_NE(seen_states[i], 1) << "the MQTT link was lost";
  }
}

TEST(TopicIdConfig, DeviceAndProjectIdsThatNoTopicTakesFailTheCheck) {
  LogRecorder log;
  const int port = testsupport::TestbedPort("KELO_MQTT_PORT");
  // A NUL, which a configuration can only give as "\u0000", first, in the middle and last.
  std::vector<std::pair<std::string, std::string>> ids = BadIds();
  for (const std::string& with_nul :
       {std::string("\0idchk", 6), std::string("idchk\0nul", 9), std::string("idchk\0", 6)}) {
    ids.emplace_back(with_nul, "control character");
  }
  for (const auto& [id, why] : ids) {
    SCOPED_TRACE("device id of " + why);
    std::string json_id;
    for (unsigned char c : id) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      json_id += c < 0x20 || c == 0x7f ? std::string(escaped) : std::string(1, static_cast<char>(c));
    }
    log.Clear();
    EXPECT_EQ(KELO_initJson(PrivateConfig(json_id, port).c_str()), KELO_ERR_BAD_CONFIG);
    bool warned = false;
    for (const std::string& line : log.Lines()) {
      if (line.find("[CALL]KELO_initJson, param device_id refused: " + why) != std::string::npos)
        warned = true;
    }
    EXPECT_TRUE(warned);
    if (id.find('\0') != std::string::npos) {
      EXPECT_TRUE(log.Has("device_id=" + std::string(id).replace(id.find('\0'), 1, "\\x00")))
          << "the id is shown whole";
    }
  }
  // Public mode: the project id is one topic level too, and with the device id within 99 bytes.
  const std::string public_config =
      "{\"device_id\":\"dev\",\"device_name\":\"n\",\"cloud_mode\":\"public\",\"certificate\":\"c\","
      "\"password\":\"p\",\"max_streams\":4,\"projectid\":\"";
  EXPECT_EQ(KELO_initJson((public_config + "pro+ject\"}").c_str()), KELO_ERR_BAD_CONFIG);
  EXPECT_EQ(KELO_initJson((public_config + "pro\\u0000ject\"}").c_str()), KELO_ERR_BAD_CONFIG);
  EXPECT_TRUE(
      log.Has("[CALL]KELO_initJson, param projectid refused: control character, projectid=pro\\x00ject"));
  EXPECT_EQ(KELO_initJson((public_config + std::string(96, 'p') + "\"}").c_str()), KELO_ERR_BAD_CONFIG);
  EXPECT_TRUE(log.Has("[CALL]KELO_initJson, param client id refused: 100 bytes, at most 99 allowed"));
}

}  // namespace
