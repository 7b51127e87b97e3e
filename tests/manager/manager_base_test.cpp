// The session managers without a signal client: construction, common initialisation, the media
// library's settings and log forwarder, the fixed base bodies, and teardown cycles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_logger.h"
#include "manager/p2p/kelo_manager.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/event_codes.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Linux lists one entry per thread of the process under /proc/self/task, so the count includes the
// calling thread. The dot test leaves out "." and "..". If the directory can't be opened the
// result is 0.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// Records the application's log callback; restores the logger's mode and callback afterwards.
class LogLines {
 public:
  // The logger keeps a raw pointer to this object as the callback's user value, so the object has
  // to stay in place until its destructor withdraws the callback.
  LogLines() { SdkLogger::Instance().SetLogCallback(this, &LogLines::OnLog); }
  ~LogLines() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  // Hands out a copy, so a test can walk the lines while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Searches a fresh copy of the lines at every poll, so the mutex is free in between and OnLog
  // can add the line being waited for. The text may stand anywhere in a line.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return testsupport::WaitUntil(
        [&] {
          for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return true;
          return false;
        },
        timeout);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // Static, because the logger takes a plain function pointer; the object comes back through user.
  // The level is put in front of the text, so level 1 with "abc" is kept as "1 abc", the form the
  // expected lines below are written in.
  static void OnLog(void* user, const char* text, int level) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::to_string(level) + " " + text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A configuration the managers accept as it stands; tests change single fields to provoke a
// failure. Four streams make slots 0 to 3 valid, which is why 4 and 9 serve as bad slots below.
InitConfig TestConfig() {
  InitConfig config;
  config.device_id = "op-manager";
  config.device_name = "console";
  config.cloud_mode = "private";
  config.rtc_server_ip = "127.0.0.1";
  config.rtc_server_port = 8080;
  config.max_streams = 4;
  config.config_json = "{\"device_id\":\"op-manager\",\"password\":\"pw\"}";
  return config;
}

// A mode class that adds nothing, so the base bodies can be called.
class BareManager : public KeloManagerInterface {
 public:
  int32_t ConnectPeer(const std::string&, const std::string&, int32_t, const int32_t*, const int32_t*,
                      int32_t) override {
    return 0;
  }
  void SetWindows(const int32_t*, void* const*, int32_t) override {}
  int32_t SendControlData(const std::string&, const char*, int32_t, const ControlDataOptions*) override {
    return 0;
  }
  int32_t SetRenderConfig(const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t) override {
    return 0;
  }
  int32_t SendDigitalResize(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t) override {
    return 0;
  }
  int32_t StartMediaPush(int32_t, const std::string&) override { return 0; }
  int32_t StopMediaPush(int32_t) override { return 0; }
  void OnSessionUpdate(const std::string&, const std::string&, int32_t) override {}
  std::vector<std::pair<int32_t, int32_t>> GetGatewayStreams(const std::string&) override { return {}; }
  std::string GetGatewayMode(const std::string&) override { return "bare"; }
};

TEST(ManagerBase, FixedBodiesAndDefaults) {
  auto manager = std::make_shared<BareManager>();
  // The error codes are written as unsigned hex and cast, because the methods return int32_t:
  // 0xff000001 is compared as -16777215.
  EXPECT_EQ(manager->AudioMute("gw", 1), static_cast<int32_t>(0xff000001));
  EXPECT_EQ(manager->SendDigitalResizeDouble("gw", 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1), 1);
  EXPECT_EQ(manager->AddExtensionRenderContent(0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(manager->ModifyExtensionRenderContent(0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(manager->ExternAudioData("gw", "x", 1, 1, 8000), 0);
  EXPECT_TRUE(manager->gateway_version_flag());
  manager->SetGatewayVersionFlag(false);
  manager->SetGatewayVersionFlag(true);
  EXPECT_TRUE(manager->gateway_version_flag());
  EXPECT_EQ(manager->signal_flag(), 1);
  // The false result doesn't mean the value was refused: the next line reads the 0 back.
  EXPECT_FALSE(manager->SetSignalFlag(0));
  EXPECT_EQ(manager->signal_flag(), 0);
  EXPECT_EQ(manager->max_port(), 60000);
  EXPECT_FALSE(manager->IsConnFdInUse(0));
  const int32_t slot = 0;
  // The limit passed here is what max_streams() holds before any InitJson, not the 4 of
  // TestConfig.
  EXPECT_EQ(manager->CheckConnFds(manager->max_streams(), &slot, 1), -1);
  // Destroy before InitJson, twice.
  EXPECT_EQ(manager->Destroy(), 1);
  EXPECT_EQ(manager->Destroy(), 1);
}

TEST(ManagerBase, ModeManagersAnswerAsTheirModeDoes) {
  auto server = std::make_shared<KeloManagerServer>();
  auto p2p = std::make_shared<KeloManager>();
  EXPECT_EQ(server->sdk_mode_name(), "server");
  EXPECT_EQ(p2p->sdk_mode_name(), "p2p");
  EXPECT_EQ(p2p->AudioMute("gw", 1), static_cast<int32_t>(0xff000001));                  // inherited
  EXPECT_EQ(server->SendDigitalResizeDouble("gw", 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1), 1);  // inherited
  // The two modes treat an unheard-of gateway differently: peer-to-peer mode still answers
  // "server", while the server manager answers "unknown".
  EXPECT_EQ(p2p->GetGatewayMode("anything"), "server");
  EXPECT_EQ(server->GetGatewayMode("unknown-gw"), "unknown");
  EXPECT_EQ(server->Destroy(), 1);
  EXPECT_EQ(p2p->Destroy(), 1);
}

TEST(ManagerBase, CommonInitialisationAppliesTheConfiguration) {
  InitConfig config = TestConfig();
  config.file_path = "/tmp/records";
  config.push_path = "rtmp://127.0.0.1/live/a";
  config.rtsp_path = "rtsp://127.0.0.1/b";
  auto manager = std::make_shared<KeloManagerServer>();
  ASSERT_EQ(manager->InitJson("op-manager", config), 1);
  EXPECT_EQ(manager->self_id(), "op-manager");
  EXPECT_EQ(manager->max_streams(), 4);
  // A missing slash at the end of the folder is added. The second manager below is given the slash
  // already and must not double it.
  EXPECT_EQ(manager->file_path(), "/tmp/records/");
  // With both paths set, rtsp_path wins over push_path. The second manager, whose rtsp_path is
  // cleared, falls back to push_path.
  EXPECT_EQ(manager->push_path(), "rtsp://127.0.0.1/b");
  EXPECT_EQ(manager->rtcGetServerUrl(), "http://127.0.0.1:8080");
  EXPECT_EQ(manager->rtcGetSignal(), "NONE_SIG");
  EXPECT_TRUE(manager->audio_receive_enabled());
  EXPECT_FALSE(manager->audio_send_enabled());
  EXPECT_EQ(manager->Destroy(), 1);

  config.file_path = "/tmp/records/";
  config.rtsp_path.clear();
  auto second = std::make_shared<KeloManagerServer>();
  ASSERT_EQ(second->InitJson("op-manager", config), 1);
  EXPECT_EQ(second->file_path(), "/tmp/records/");
  EXPECT_EQ(second->push_path(), "rtmp://127.0.0.1/live/a");
  EXPECT_EQ(second->Destroy(), 1);
}

TEST(ManagerBase, PortRangeRefusedByTheMediaLibraryShowsTheCutMaximum) {
  LogLines log;
  InitConfig config = TestConfig();
  config.min_port = 65500;
  // The maximum is cut to 16 bits on its way to the media library: 65700 - 65536 = 164. That lies
  // below the minimum of 65500, so the range is refused and InitJson fails.
  config.max_port = 65700;
  auto manager = std::make_shared<KeloManagerServer>();
  EXPECT_EQ(manager->InitJson("op-manager", config), static_cast<int32_t>(0xfefffffd));
  // No time is allowed for waiting, so the line has to be logged by the time InitJson returns. The
  // expected text carries the cut value 164, not the 65700 that was configured.
  EXPECT_TRUE(
      log.WaitFor("1 Module[Init] : KeloManagerServer::InitJson set rtc port failed, min_port=65500, "
                  "max_port=164",
                  0ms));
  EXPECT_EQ(manager->Destroy(), 1);
}

TEST(ManagerBase, ServerUrlListFromTheHostText) {
  struct Case {
    std::string hosts;
    int32_t port;
    std::string urls;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 0, "http://10.1.2.3:300"},
      {"rtc.example.com", 0, "https://rtc.example.com"},
      {"rtc.example.com", 8443, "https://rtc.example.com:8443"},
      {"10.1.2.3;;rtc.example.com", 9000, "http://10.1.2.3:9000;https://rtc.example.com:9000"},
      {";;", 0, ""},
      {"10.1.2.300", 0, "https://10.1.2.300"},
      {"10.1.2", 0, "https://10.1.2"},
      {"010.1.2.3", 0, "http://010.1.2.3:300"},
      // A megabyte is no address, whatever it holds.
      {std::string(1 << 20, '1'), 0, "https://" + std::string(1 << 20, '1')},
      {"10.1.2." + std::string(1 << 20, '0') + "3", 0, "https://10.1.2." + std::string(1 << 20, '0') + "3"},
  };
  // The label is cut to 40 characters because two of the hosts are over a million characters long.
  for (const Case& c : cases)
    EXPECT_EQ(KeloManagerServer::BuildServerUrlList(c.hosts, c.port, 300), c.urls) << c.hosts.substr(0, 40);
}

namespace threshold {
// Globals hold the result because the test passes no user pointer. The id is copied into a string,
// so it can be read after the callback has returned.
std::string g_id;
unsigned g_value = 0;
void OnThreshold(void*, const char* id, uint32_t value) {
  g_id = id;
  g_value = value;
}
}  // namespace threshold

TEST(ManagerBase, ModeAnswersWithoutGateways) {
  auto server = std::make_shared<KeloManagerServer>();
  ASSERT_EQ(server->InitJson("op-manager", TestConfig()), 1);
  const int32_t bad_slot = 9;
  // Slot 9 is out of range in both modes, but the codes differ: 0xff100000 here, 0xff000001 from
  // the peer-to-peer manager below.
  EXPECT_EQ(server->DisconnectPeer(&bad_slot, 1), static_cast<int32_t>(0xff100000));
  // An empty list counts as success, and with a count of 0 the pointer may be null.
  EXPECT_EQ(server->DisconnectPeer(nullptr, 0), 1);
  // Slot 4 is the first one past the end when max_streams is 4.
  EXPECT_EQ(server->StartMediaPush(4, "rtmp://127.0.0.1/x"), static_cast<int32_t>(0xff100000));
  server->Destroy();

  auto p2p = std::make_shared<KeloManager>();
  ASSERT_EQ(p2p->InitJson("op-manager", TestConfig()), 1);
  EXPECT_EQ(p2p->SendControlData("gw-unknown", "x", 1, nullptr), static_cast<int32_t>(0xff000001));
  EXPECT_EQ(p2p->DisconnectPeer(&bad_slot, 1), static_cast<int32_t>(0xff000001));
  // The threshold callback gets the channel id up to its last "_".
  p2p->onDataChannelSendThreshold("gw_a_3", 1024, nullptr);  // no callback yet: nothing happens
  p2p->dc_send_threshold_cb = {nullptr, &threshold::OnThreshold};
  p2p->onDataChannelSendThreshold("gw_a_3", 1024, nullptr);
  EXPECT_EQ(threshold::g_id, "gw_a");
  EXPECT_EQ(threshold::g_value, 1024u);
  p2p->Destroy();
}

TEST(ManagerBase, MissingRtcHostFailsAfterTheCommonPart) {
  LogLines log;
  InitConfig config = TestConfig();
  config.rtc_server_ip.clear();
  config.rtc_server_port = 0;
  auto server = std::make_shared<KeloManagerServer>();
  EXPECT_EQ(server->InitJson("op-manager", config), static_cast<int32_t>(0xfefffffd));
  auto p2p = std::make_shared<KeloManager>();
  EXPECT_EQ(p2p->InitJson("op-manager", config), static_cast<int32_t>(0xfefffffd));
  // The failure comes before any engine is made, so a failed InitJson leaves no sending engine.
  // Destroy is still called on both managers below.
  EXPECT_FALSE(p2p->has_sending_engine());
  int lines = 0;
  // Whole lines are compared, level included, so the total of 2 means one message from each
  // manager and no repeats.
  for (const std::string& line : log.Lines())
    if (line == "1 Module[Init] : rtc_server_ip or rtc_server_port is empty!") ++lines;
  EXPECT_EQ(lines, 2);
  server->Destroy();
  p2p->Destroy();
}

TEST(ManagerBase, PeerToPeerManagerCreatesItsEnginesOnce) {
  auto p2p = std::make_shared<KeloManager>();
  ASSERT_EQ(p2p->InitJson("op-manager", TestConfig()), 1);
  EXPECT_TRUE(p2p->has_sending_engine());
  // One receiving engine is made per stream, so max_streams of 4 gives four, and each slot's user
  // id is the device id, an underscore and the slot number.
  EXPECT_EQ(p2p->receiving_engine_count(), 4u);
  EXPECT_EQ(p2p->slot_user_ids(),
            (std::vector<std::string>{"op-manager_0", "op-manager_1", "op-manager_2", "op-manager_3"}));
  EXPECT_EQ(p2p->rtc_server_url(), "http://127.0.0.1:8080");
  EXPECT_EQ(p2p->InitJson("op-manager", TestConfig()), 1);  // later calls create nothing more
  EXPECT_EQ(p2p->receiving_engine_count(), 4u);
  EXPECT_EQ(p2p->Destroy(), 1);
}

TEST(ManagerBase, EventNamesAndAttributes) {
  // Names are compared letter for letter as the tables spell them, so a change of spelling there
  // has to be made here too. Codes and types without an entry get the fallback texts.
  EXPECT_STREQ(EventCodeName(106203), "rtc_pull_steam_stop");
  EXPECT_STREQ(EventCodeName(102001), "create_vdieo_encoder_success");
  EXPECT_STREQ(EventCodeName(104003), "decode first cost");
  EXPECT_STREQ(EventCodeName(103001), "name unknow");
  EXPECT_STREQ(EventCodeName(0), "name unknow");
  EXPECT_STREQ(StreamTypeName(4), "screen");
  EXPECT_STREQ(StreamTypeName(3), "unknow");
  EventInfo event;
  event.AttrToJson();
  EXPECT_EQ(event.Attr, "{\n}");
  event.SetAttr("platform", "linux");
  event.SetAttr("desc", "first");
  // Setting a key again replaces its value, so only "second" is left in the JSON.
  event.SetAttr("desc", "second");
  event.SetAttr("signed", int32_t{-1});
  event.SetAttr("unsigned", uint32_t{1});
  event.AttrToJson();
  // Keys come out sorted, not in the order they were set: "desc" stands before "platform". Numbers
  // are written as quoted text, and the signed -1 keeps its sign.
  EXPECT_EQ(event.Attr,
            "{\n\t\"desc\":\t\"second\",\n\t\"platform\":\t\"linux\",\n\t\"signed\":\t\"-1\",\n"
            "\t\"unsigned\":\t\"1\"\n}");
}

// The media library's lines reach the application's callback only while file logging is on,
// and not at all once the manager has withdrawn its forwarder.
TEST(ManagerBase, MediaLogLinesAreForwardedOnlyWhileFileLoggingIsOn) {
  testsupport::TempDir dir;
  SdkLogger& logger = SdkLogger::Instance();
  logger.SetLogDir(dir.path() + "/");
  LogLines log;
  auto manager = std::make_shared<KeloManagerServer>();
  ASSERT_EQ(manager->InitJson("op-manager", TestConfig()), 1);

  logger.SetMode(0);
  // Drops the lines logged during initialisation, so the check below sees only what follows the
  // change of mode.
  log.Clear();
  // A handy way to make the media library log a line: the maximum has to be greater than 50000 +
  // 100, and 50099 is not, so the call fails and changes no setting the test relies on.
  EXPECT_EQ(RtcSetPortRange(50000, 50099), -1);
  std::this_thread::sleep_for(300ms);  // on purpose: time for lines that must not come
  for (const std::string& line : log.Lines())
    EXPECT_EQ(line.find("Module[Engine]"), std::string::npos) << line;

  logger.SetMode(1);
  EXPECT_EQ(RtcSetPortRange(50000, 50099), -1);
  // The forwarded line may arrive after the call has returned, so this waits up to three seconds
  // for it.
  ASSERT_TRUE(log.WaitFor("Module[Engine] : |MEDIA|", 3000ms));
  bool found = false;
  for (const std::string& line : log.Lines()) {
    if (line.find("RtcSetPortRange failed, max_port must > min_port + 100") == std::string::npos) continue;
    found = true;
    // rfind with position 0 tests whether the line starts with the text. The leading 1 is the
    // level, and the library's own level word and time are gone.
    EXPECT_EQ(line.rfind("1 Module[Engine] : |MEDIA|strova_exports.cpp:", 0), 0u) << line;  // an INFO line
  }
  EXPECT_TRUE(found);

  // File logging stays on across Destroy, so the silence checked below comes from the withdrawn
  // forwarder and not from the mode.
  EXPECT_EQ(manager->Destroy(), 1);
  log.Clear();
  EXPECT_EQ(RtcSetPortRange(50000, 50099), -1);
  std::this_thread::sleep_for(300ms);  // on purpose: time for lines that must not come
  for (const std::string& line : log.Lines())
    EXPECT_EQ(line.find("Module[Engine]"), std::string::npos) << line;
  logger.SetMode(0);
}

// The media library's lines reach the callback by their first letters, and "RunInfo.txt" at the
// same levels as the library's own lines: warnings and errors (a roster limit's WARN included).
// Whatever they quote is masked there too.
TEST(ManagerBase, ForwarderRoutesByTheFirstLetters) {
  testsupport::TempDir dir;
  SdkLogger& logger = SdkLogger::Instance();
  logger.ReleaseLoggers(true);  // "RunInfo.txt" is opened again, in this test's folder
  logger.SetLogDir(dir.path() + "/");
  logger.SetMode(1);
  LogLines log;
  KeloManagerInterface::MediaLogForwarder("ERROR|2026-01-01 10:00:00|MEDIA|a.cpp:1 <f> boom", nullptr);
  KeloManagerInterface::MediaLogForwarder("EXTRA|2026-01-01 10:00:00|MEDIA|a.cpp:2 <f> odd", nullptr);
  KeloManagerInterface::MediaLogForwarder("INFO|2026-01-01 10:00:00|RTC|b.cpp:3 <g> hello", nullptr);
  KeloManagerInterface::MediaLogForwarder("WARN|2026-01-01 10:00:00|MEDIA|c.cpp:4 <h> careful", nullptr);
  KeloManagerInterface::MediaLogForwarder("DEBUG|2026-01-01 10:00:00|MEDIA|d.cpp:5 <i> detail", nullptr);
  KeloManagerInterface::MediaLogForwarder("Wshort", nullptr);
  KeloManagerInterface::MediaLogForwarder("Error|2026-01-01 10:00:00|RTC|e.cpp:6 <j> a=ice-pwd:FWDSECRET",
                                          nullptr);
  // The library ends each of its lines with a line break: the line ends there, with no escape.
  KeloManagerInterface::MediaLogForwarder("INFO|2026-01-01 10:00:00|RTC|f.cpp:7 <k> whole line\r\n", nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "3 Module[Engine] : |MEDIA|a.cpp:1 <f> boom",
                             "3 Module[Engine] : |MEDIA|a.cpp:2 <f> odd",
                             "1 Module[Engine] : |RTC|b.cpp:3 <g> hello",
                             "2 Module[Engine] : |MEDIA|c.cpp:4 <h> careful",
                             "2 Module[Engine] : Wshort",
                             "3 Module[Engine] : |RTC|e.cpp:6 <j> a=ice-pwd:******",
                             "1 Module[Engine] : |RTC|f.cpp:7 <k> whole line",
                         }));
  std::string runinfo;
  // Every file whose name starts with "RunInfo" is read into one text, so the checks depend
  // neither on the rest of the name nor on the order of the directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("RunInfo", 0) == 0)
      runinfo += testsupport::ReadWholeFile(entry.path());
  }
  // The line break in each text proves that the line ends there, with nothing added after it.
  for (const char* shown : {"<f> boom\n", "<f> odd\n", "<h> careful\n", "] Module[Engine] : Wshort\n",
                            "<j> a=ice-pwd:******\n"}) {
    EXPECT_NE(runinfo.find(shown), std::string::npos) << shown << "\n" << runinfo;
  }
  // "hello" was an INFO line, so it reached the callback but not the file; "detail" was dropped
  // before both; "FWDSECRET" must have been masked before writing.
  for (const char* left_out : {"hello", "detail", "FWDSECRET"}) {
    EXPECT_EQ(runinfo.find(left_out), std::string::npos) << left_out << "\n" << runinfo;
  }
  logger.SetMode(0);
  log.Clear();
  // With file logging off, even an error line must not reach the callback.
  KeloManagerInterface::MediaLogForwarder("ERROR|2026-01-01 10:00:00|MEDIA|a.cpp:1 <f> boom", nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

// Construct, initialise, destroy and destruct leave no thread behind.
TEST(ManagerBase, CyclesLeaveNoThreads) {
  auto cycle = [] {
    auto server = std::make_shared<KeloManagerServer>();
    server->InitJson("op-manager", TestConfig());
    server->Destroy();
    auto p2p = std::make_shared<KeloManager>();
    p2p->InitJson("op-manager", TestConfig());
    p2p->Destroy();
  };
  // One cycle runs before counting, so threads that are started once and then stay belong to the
  // baseline and are not taken for a leak.
  cycle();
  // On purpose: the threads the first cycle ended finish exiting before the baseline is counted
  // (nothing to wait for: the baseline is what this settles to).
  std::this_thread::sleep_for(200ms);
  const int threads = ThreadCount();
  // Five cycles make a leak plain: one thread left behind by each would put the count 5 above the
  // baseline.
  for (int i = 0; i < 5; ++i) cycle();
  // The result is not checked here because the comparison below fails with the actual count if the
  // threads haven't gone within five seconds.
  testsupport::WaitUntil([&] { return ThreadCount() == threads; }, 5s);
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
