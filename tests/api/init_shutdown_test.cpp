// Initialisation and shut-down against mosquitto and the service simulator: results, what the
// service receives, repeated and failed starts, kick-out and refused credentials, public mode
// over TLS with the hashed password, and private mode without credentials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <string>
#include <thread>

#include "registered_init.h"
#include "api/process_state.h"
#include "api_test_support.h"
#include "common/kelo_thread.h"
#include "common/sha256.h"
#include "kelo_remote.h"
#include "manager/core/kelo_manager_interface.h"
#include "sanitizer.h"
#include "sim_control.h"
#include "testbed_env.h"

namespace {

using namespace std::chrono_literals;
using apitest::LogRecorder;
using apitest::PrivateConfig;
using apitest::StateRecorder;
using testsupport::SimControl;
using testsupport::SimRecord;
using testsupport::WaitUntil;

constexpr int kNotInit = static_cast<int>(0xff000001);
constexpr int kNullParam = static_cast<int>(0xfefffffe);
constexpr int kBadConfig = static_cast<int>(0xfefffffd);
constexpr int kRepeat = static_cast<int>(0xfdfffff8);
constexpr int kSignalStart = static_cast<int>(0xfdfffff9);

std::string JsonString(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

class InitShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    device_ = "op-init-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    port_ = testsupport::TestbedPort("KELO_MQTT_PORT");
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(sim_.ResetFor(device_));
  }
  void TearDown() override {
    KELO_destroy();
    sim_.ResetFor(device_);
  }
  // Records from this device (by envelope source) after since.
  std::vector<SimRecord> FromDevice(int type, const std::string& source, int64_t since = 0) const {
    std::vector<SimRecord> out;
    for (const SimRecord& r : sim_.Records(since, type))
      if (r.source == source) out.push_back(r);
    return out;
  }

  SimControl sim_;
  std::string device_;
  int port_ = 0;
};

TEST_F(InitShutdown, InitialisesReportsReadyAndRefusesARepeat) {
  LogRecorder log;
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  EXPECT_TRUE(log.Has("1 Module[Init] : [CALL]KELO_initJson, MODE=private, sdkmode=server, config="));
  EXPECT_TRUE(log.Has("1 Module[Init] : \r\n==============    KELO VERSION INFO   ================="));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const SimRecord& r : FromDevice(3, device_))
          if (r.msg.find("\"ready\"") != std::string::npos) return true;
        return false;
      },
      5000ms))
      << "no status \"ready\" reached the service";

  log.Clear();
  EXPECT_EQ(KELO_initJson(PrivateConfig(device_, port_).c_str()), kRepeat);
  EXPECT_TRUE(log.Has("2 Module[kelo] : [CALL]KELO_initJson, repeat init, skip"));

  KELO_destroy();
  EXPECT_EQ(KELO_audioMute("gw", true), kNotInit);
  // Destroying again is harmless.
  log.Clear();
  KELO_destroy();
  EXPECT_TRUE(log.Has("2 Module[kelo] : [CALL]KELO_destroy, not init, skip"));
  // And the library initialises again with a new manager and a new signal client, and fills and
  // logs its version record again.
  log.Clear();
  EXPECT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  EXPECT_TRUE(log.Has("1 Module[Init] : \r\n==============    KELO VERSION INFO   ================="));
}

void StateA(void*, const char*, int32_t, int32_t, int32_t) {}
void StateB(void*, const char*, int32_t, int32_t, int32_t) {}

TEST_F(InitShutdown, RegistrationsStoreReplaceAndGoWithTheManager) {
  int user_a = 0, user_b = 0;
  KELO_registerOnState(&user_a, &StateA);  // before init: lost
  LogRecorder log;
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  auto manager = CurrentManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->state_cb.fn, nullptr);
  KELO_registerOnState(&user_a, &StateA);
  EXPECT_TRUE(log.Has("1 Module[Init] : [CALL]KELO_registerOnState"));
  EXPECT_EQ(manager->state_cb.fn, &StateA);
  EXPECT_EQ(manager->state_cb.user_data, &user_a);
  KELO_registerOnState(&user_b, &StateB);
  EXPECT_EQ(manager->state_cb.fn, &StateB);
  EXPECT_EQ(manager->state_cb.user_data, &user_b);
  KELO_registerRemoteFrameCallback(&user_a, nullptr, 1);
  EXPECT_EQ(manager->frame_format(), 1);
  KELO_registerOnState(&user_b, nullptr);  // a null callback withdraws
  EXPECT_EQ(manager->state_cb.fn, nullptr);
  KELO_registerOnState(&user_b, &StateB);
  manager.reset();
  KELO_destroy();
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  EXPECT_EQ(CurrentManager()->state_cb.fn, nullptr);  // a new manager starts without any
}

TEST_F(InitShutdown, ConfigurationFailuresReturnTheirCodesAndChangeNothing) {
  struct Case {
    const char* name;
    std::string json;
    int code;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"device_id\":", kNullParam},
      {"wrong type", "{\"device_id\":5}", kNullParam},
      {"missing device", "{\"cloud_mode\":\"private\"}", kBadConfig},
      {"bad cloud mode", "{\"device_id\":\"d\",\"device_name\":\"n\",\"cloud_mode\":\"elsewhere\"}",
       kBadConfig},
      {"port above 65535", PrivateConfig(device_, port_, "\"min_port\":65500,\"max_port\":65700"),
       kBadConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KELO_initJson(c.json.c_str()), c.code);
    EXPECT_EQ(KELO_disconnectAll(), kNotInit);
  }
  EXPECT_EQ(KELO_initJson(nullptr), kNullParam);
  EXPECT_EQ(KELO_initJsonPath(nullptr), kNullParam);
}

TEST_F(InitShutdown, SilentServiceFailsTheStartAfterTheRegistrationWait) {
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"registration\":{\"mode\":\"silent\"}}"));
  LogRecorder log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KELO_initJson(PrivateConfig(device_, port_).c_str()), kSignalStart);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 3s);
  EXPECT_TRUE(log.Has("3 Module[kelo] : [CALL]KELO_initJson, start sync failed, ret=-1"));
  EXPECT_EQ(KELO_audioMute("gw", true), kNotInit);
  EXPECT_EQ(KELO_getGwList(), nullptr);
}

TEST_F(InitShutdown, FirstEventBatchHoldsStartAndMaskedConfiguration) {
  const std::string json = PrivateConfig(device_, port_, "\"password\":\"s3cret-pw\",\"log_update\":1");
  const int64_t since = sim_.Records().empty() ? 0 : sim_.Records().back().seq;
  ASSERT_EQ(testsupport::InitRegistered(json), 1);
  // A failing record sends the pending batch at once, in the order queued.
  auto manager = CurrentManager();
  ASSERT_TRUE(manager);
  EventInfo failure;
  failure.Id = 104002;
  failure.Code = -1;
  failure.EventName = "decode_failed";
  manager->UpdateEventInfo(failure);
  manager.reset();

  SimRecord batch;
  ASSERT_TRUE(sim_.WaitForRecord(
      [&](const SimRecord& r) {
        return r.type == 9 && r.source == device_ && r.msg.find("EventInfo") != std::string::npos;
      },
      5000ms, &batch, since));
  EXPECT_EQ(batch.msg.find("s3cret-pw"), std::string::npos) << "the password reached the service";
  cJSON* root = cJSON_Parse(batch.msg.c_str());
  ASSERT_NE(root, nullptr);
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "EventInfo");
  EXPECT_EQ(JsonString(info, "SdkMode"), "server");
  const cJSON* events = cJSON_GetObjectItemCaseSensitive(info, "Events");
  ASSERT_EQ(cJSON_GetArraySize(events), 3);
  EXPECT_EQ(JsonString(cJSON_GetArrayItem(events, 0), "EventName"), "sdk_init");
  EXPECT_EQ(JsonString(cJSON_GetArrayItem(events, 1), "EventName"), "config_report");
  EXPECT_EQ(JsonString(cJSON_GetArrayItem(events, 2), "EventName"), "decode_failed");
  const std::string config_msg = JsonString(cJSON_GetArrayItem(events, 1), "Msg");
  EXPECT_NE(config_msg.find("******"), std::string::npos) << config_msg;
  EXPECT_NE(config_msg.find(device_), std::string::npos);
  // Seq numbers are consecutive; no session id means no "SessionId" and no "Stime".
  const int first_seq = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(events, 0), "Seq")->valueint;
  for (int i = 0; i < 3; ++i) {
    const cJSON* event = cJSON_GetArrayItem(events, i);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "Seq")->valueint, first_seq + i);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "SessionId"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(event, "Stime"), nullptr);
  }
  cJSON_Delete(root);
}

// Members named like a secret never show in the configuration that the call line prints, whatever
// their value: a text, a number, an object or an array, at any depth.
TEST_F(InitShutdown, SecretNamedConfigurationMembersAreMaskedInTheCallLine) {
  LogRecorder log;
  const std::string json = PrivateConfig(
      device_, port_,
      R"("token":"tok-SECRET","mqtt_password":"mq-SECRET","password":"pw-SECRET",)"
      R"("extra":{"api_secret":{"k":"obj-SECRET"},"Credential":[1,"arr-SECRET"],"pin_token":97531})");
  ASSERT_EQ(testsupport::InitRegistered(json), 1);
  EXPECT_TRUE(log.Has("[CALL]KELO_initJson, MODE=private, sdkmode=server, config="));
  EXPECT_TRUE(log.Has(device_));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("97531"), std::string::npos) << line;
  }
}

TEST_F(InitShutdown, EventBatchGoesOutOnTheEleventhRecordAndOnId22) {
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_, "\"log_update\":1")), 1);
  auto manager = CurrentManager();
  ASSERT_TRUE(manager);
  auto batches = [&] {
    std::vector<int> sizes;
    for (const SimRecord& r : FromDevice(9, device_)) {
      cJSON* root = cJSON_Parse(r.msg.c_str());
      if (const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "EventInfo"))
        sizes.push_back(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(info, "Events")));
      cJSON_Delete(root);
    }
    return sizes;
  };
  // Two records are pending from the initialisation; eight more make ten, which wait.
  for (int i = 0; i < 8; ++i) {
    EventInfo e;
    e.Id = 108000;
    manager->UpdateEventInfo(e);
  }
  std::this_thread::sleep_for(500ms);  // on purpose: time for a batch that must not be sent
  EXPECT_TRUE(batches().empty());
  EventInfo eleventh;
  eleventh.Id = 108000;
  manager->UpdateEventInfo(eleventh);
  ASSERT_TRUE(WaitUntil([&] { return batches().size() == 1; }, 5000ms));
  EXPECT_EQ(batches()[0], 11);
  EventInfo forced;
  forced.Id = 22;
  manager->UpdateEventInfo(forced);
  ASSERT_TRUE(WaitUntil([&] { return batches().size() == 2; }, 5000ms));
  EXPECT_EQ(batches()[1], 1);
}

TEST_F(InitShutdown, KickOutTellsTheApplicationThenDestroysAndInitWorksAgain) {
  StateRecorder states;
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  ASSERT_TRUE(sim_.SendEnvelope(device_, 16, ""));
  ASSERT_TRUE(WaitUntil([&] { return states.Saw(3); }, 5000ms));
  ASSERT_TRUE(WaitUntil([&] { return KELO_audioMute("gw", true) == kNotInit; }, 5000ms));
  EXPECT_EQ(KELO_getGwList(), nullptr);
  // The handler's KELO_destroy drops the manager first and clears the initialisation flag last;
  // until then a new initialisation is still a repeat.
  ASSERT_TRUE(WaitUntil([] { return !g_init_flag.load(); }, 5000ms));
  EXPECT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  EXPECT_NE(KELO_audioMute("gw", true), kNotInit);
}

TEST_F(InitShutdown, RefusedCredentialsGiveStateFourAndDestroy) {
  // The refusing broker answers every CONNECT with return code 4.
  StateRecorder states;
  const int refuse_port = testsupport::TestbedPort("KELO_SIM_REFUSE_PORT");
  ASSERT_GT(refuse_port, 0);
  const int rc = KELO_initJson(PrivateConfig(device_, refuse_port).c_str());
  EXPECT_EQ(rc, kSignalStart);
  ASSERT_TRUE(WaitUntil([&] { return states.Saw(4); }, 5000ms));
  EXPECT_EQ(KELO_audioMute("gw", true), kNotInit);
  // The handler tells the application, then runs its own KELO_destroy on "kelo_globle": let it
  // finish before initialising again, or it would end the new session.
  EXPECT_EQ(g_globle_thread->Sync([] { return 0; }, "test drain", -1), 0);
  EXPECT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
}

TEST_F(InitShutdown, PrivateModeConnectsWithoutTheConfiguredCredentials) {
  // The broker's password listener knows this user; private mode drops the credentials, so the
  // anonymous connection there is refused, while the anonymous listener accepts it.
  const int auth_port = testsupport::TestbedPort("KELO_MQTT_AUTH_PORT");
  const std::string extra = "\"password\":\"" + testsupport::TestbedValue("KELO_MQTT_PASSWORD") + "\"";
  EXPECT_EQ(
      KELO_initJson(PrivateConfig(testsupport::TestbedValue("KELO_MQTT_USER"), auth_port, extra).c_str()),
      kSignalStart);
  EXPECT_EQ(KELO_audioMute("gw", true), kNotInit);
  EXPECT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_, extra)), 1);
}

TEST_F(InitShutdown, PublicModeLogsInOverTlsWithTheHashedPassword) {
  const std::string password = "op-pass-" + device_;
  // The broker knows the user only with the hashed password.
  ASSERT_EQ(testsupport::TestbedCommand("mqtt-user " + device_ + " " + Sha256Base64(password.c_str())), 0);
  const std::string ca = testsupport::TestbedValue("KELO_CA_FILE");
  const int tls_port = testsupport::TestbedPort("KELO_MQTT_TLS_PORT");
  auto config = [&](const std::string& pw) {
    return "{\"device_id\":\"" + device_ + "\",\"device_name\":\"test console\",\"cloud_mode\":\"public\"," +
           "\"projectid\":\"proj1\",\"password\":\"" + pw + "\",\"certificate\":\"" + ca + "\"," +
           "\"server_ip\":\"127.0.0.1\",\"server_port\":" + std::to_string(tls_port) +
           ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":8080,\"max_streams\":2,\"mqtt_timeout\":3000}";
  };
  const std::string client_id = "proj1/" + device_;
  // The plain password (not hashed) would be refused; so is a wrong one.
  EXPECT_EQ(KELO_initJson(config("wrong-" + password).c_str()), kSignalStart);
  EXPECT_EQ(KELO_audioMute("gw", true), kNotInit);
  LogRecorder log;
  ASSERT_EQ(testsupport::InitRegistered(config(password)), 1);
  EXPECT_TRUE(log.Has("The configured domain name format is illegal."));
  EXPECT_TRUE(log.Has("[CALL]KELO_initJson, MODE=public"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  // The service sees the device under "projectid/device_id".
  EXPECT_TRUE(WaitUntil([&] { return !FromDevice(3, client_id).empty(); }, 5000ms));
}

}  // namespace
