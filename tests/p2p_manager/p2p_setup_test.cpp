// The peer-to-peer manager's set-up and teardown through KELO_initJson and KELO_destroy against
// the testbed: engines made, status published, configuration refused, resources given back.
#include <dirent.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "registered_init.h"
#include "p2p_manager_fixture.h"

namespace p2pmanagertest {
namespace {

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(P2PManagerTest, InitMakesOneSendingAndOneEnginePerSlotAndPublishesReady) {
  Init("\"dc_double_trans_enable\":-1,\"fec_enable\":0");
  auto manager = Manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->sdk_mode_name(), "p2p");
  EXPECT_TRUE(manager->has_sending_engine());
  EXPECT_EQ(manager->receiving_engine_count(), 4u);
  EXPECT_EQ(manager->slot_user_ids(), (std::vector<std::string>{Slot(0), Slot(1), Slot(2), Slot(3)}));
  EXPECT_EQ(manager->rtc_server_url(), url_);
  EXPECT_EQ(manager->config().dc_double_trans_enable, 0);
  EXPECT_EQ(manager->GetGatewayMode("any"), "server");
  since_ = 0;
  EXPECT_TRUE(WaitStatus("ready"));
  manager.reset();

  // Teardown: the sending engine goes first, then the slots' engines.
  KELO_destroy();
  const auto inside = LogWith("success destroy downPcs inside");
  const auto all = LogWith("success destroy downPcs");
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.front(), inside.front());
  EXPECT_FALSE(LogWith("KeloManager::~KeloManager, MediaRegisterLogFunc nullptr").empty());
}

TEST_F(P2PManagerTest, EmptySchedulingHostRefusesInitWithoutEngines) {
  // The exported call refuses the configuration before any manager exists...
  std::string config = Config();
  const std::string host = "\"rtc_server_ip\":\"127.0.0.1\"";
  config.replace(config.find(host), host.size(), "\"rtc_server_ip\":\"\"");
  EXPECT_EQ(KELO_initJson(config.c_str()), static_cast<int>(0xfefffffd));
  EXPECT_FALSE(CurrentManager());
  // ...and the manager itself makes no engine and publishes nothing without a scheduling host.
  auto manager = std::make_shared<KeloManager>();
  InitConfig settings;
  settings.sdk_mode = "p2p";
  settings.max_streams = 4;
  settings.rtc_server_port = 8080;
  EXPECT_EQ(manager->InitJson("op-empty", settings), static_cast<int>(0xfefffffd));
  EXPECT_FALSE(manager->has_sending_engine());
  EXPECT_EQ(manager->receiving_engine_count(), 0u);
  EXPECT_FALSE(LogWith("rtc_server_ip or rtc_server_port is empty!").empty());
  manager->Destroy();
}

TEST_F(P2PManagerTest, SchedulingUrlFollowsTheHostAndPort) {
  struct Case {
    const char* host;
    int port;
    const char* url;
  } cases[] = {{"10.1.2.3", 8080, "http://10.1.2.3:8080"},
               {"0.1.2.3", 8080, "https://0.1.2.3:8080"},
               {"rooms.example", 8443, "https://rooms.example:8443"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string config = Config();
    const std::string host = "\"rtc_server_ip\":\"127.0.0.1\"";
    config.replace(config.find(host), host.size(), std::string("\"rtc_server_ip\":\"") + c.host + "\"");
    const std::string port = "\"rtc_server_port\":" + std::to_string(room_port_);
    config.replace(config.find(port), port.size(), "\"rtc_server_port\":" + std::to_string(c.port));
    ASSERT_EQ(testsupport::InitRegistered(config), 1);
    EXPECT_EQ(Manager()->rtc_server_url(), c.url);
    KELO_destroy();
  }
}

TEST_F(P2PManagerTest, InitDestroyCyclesGiveBackThreadsAndDescriptors) {
  // One cycle first: process-wide state made once (loggers, version record) is not counted.
  ASSERT_EQ(testsupport::InitRegistered(Config()), 1);
  KELO_destroy();
  // The first cycle's threads have ended once their count holds still from one look to the next.
  size_t threads = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const size_t now = Entries("/proc/self/task");
        return std::exchange(threads, now) == now;
      },
      5s, 300ms));
  const size_t fds = Entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(testsupport::InitRegistered(Config()), 1) << i;
    KELO_destroy();
  }
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") == threads; }, 5s))
      << Entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/fd") == fds; }, 5s))
      << Entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

// The lines that say a configured audio switch is not applied, with their levels.
struct UnappliedLines {
  std::mutex mutex;
  std::vector<std::string> lines;  // "<level> <text>"
  static void OnLog(void* user, const char* text, int level) {
    if (std::strstr(text, "does not apply") == nullptr) return;
    auto* self = static_cast<UnappliedLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
};

// Server mode applies both audio switches; peer-to-peer mode always sends and plays audio, so a
// switch named there is named once in a warning line. The device names apply in both modes.
TEST_F(P2PManagerTest, AudioSwitchesNamedWhereTheModeDoesNotApplyThemAreWarnedOnce) {
  const std::string kLine = "2 Module[Init] : peer-to-peer mode does not apply ";
  const std::string kTail =
      " (server mode only): the operator's audio is always sent and the gateway's always played";
  struct Case {
    const char* name;
    const char* mode;
    const char* extra;
    const char* named;  // the names in the warning; "" no warning
  } cases[] = {
      {"p2p, no audio member", "p2p", "", ""},
      {"p2p, devices only", "p2p", "\"audio_play\":\"\",\"audio_record\":\"\"", ""},
      {"p2p, send switch", "p2p", "\"audio_enable\":1", "\"audio_enable\""},
      {"p2p, receive switch off", "p2p", "\"audio_receive\":0", "\"audio_receive\""},
      {"p2p, both switches", "p2p", "\"audio_enable\":0,\"audio_receive\":1",
       "\"audio_enable\", \"audio_receive\""},
      {"server, both switches", "server", "\"audio_enable\":1,\"audio_receive\":0", ""},
  };
  UnappliedLines heard;
  KELO_registerLogCallback(&heard, &UnappliedLines::OnLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = Config(c.extra);
    const std::string p2p = "\"sdk_mode\":\"p2p\"";
    config.replace(config.find(p2p), p2p.size(), std::string("\"sdk_mode\":\"") + c.mode + "\"");
    ASSERT_EQ(testsupport::InitRegistered(config), 1);
    KELO_destroy();
    const std::vector<std::string> lines = heard.Take();
    if (*c.named) {
      EXPECT_EQ(lines, std::vector<std::string>{kLine + c.named + kTail});
    } else {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    }
  }
  KELO_registerLogCallback(nullptr, nullptr);
}

}  // namespace
}  // namespace p2pmanagertest
