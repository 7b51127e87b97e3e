// Initialisation checks that need a process of their own: the configuration corpus and the crash
// dump through KELO_initJsonPath in a child; 20 init/destroy cycles leaving threads, descriptors
// and memory where the first cycle left them; later initialisations as quick as the first; the memory a
// session freed handed back by KELO_destroy; the log files each configuration makes in a working folder of
// its own and their descriptors after KELO_destroy; and a kick-out that races the initialisation's own
// failure path while other threads keep calling exports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "api_test_support.h"
#include "heap_usage.h"
#include "kelo_remote.h"
#include "sanitizer.h"
#include "sim_control.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using apitest::PrivateConfig;
using testsupport::WaitUntil;

struct ChildResult {
  int status = -1;
  std::vector<std::string> out;  // standard output lines
  std::vector<std::string> err;  // standard error lines
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ChildResult RunChild(const std::string& dir, const std::string& mode, const std::string& arg) {
  ChildResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(3);
    if (!freopen("out.txt", "w", stdout) || !freopen("err.txt", "w", stderr)) _exit(3);
    execl(KELO_INIT_CHILD, KELO_INIT_CHILD, mode.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(3);
  }
  waitpid(pid, &result.status, 0);
  result.out = ReadLines(dir + "/out.txt");
  result.err = ReadLines(dir + "/err.txt");
  return result;
}

std::vector<std::string> DumpFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("controller-", 0) == 0 && name.size() > 16 &&
          name.find("dumpfile.dmp") != std::string::npos)
        names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(InitProcess, ConfigurationCorpusThroughTheFileEntry) {
  std::vector<std::string> cases;
  if (DIR* d = opendir(KELO_CONFIG_CORPUS_DIR)) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        cases.push_back(name.substr(0, name.size() - 5));
    }
    closedir(d);
  }
  ASSERT_GE(cases.size(), 30u);
  int checked = 0;
  for (const std::string& name : cases) {
    const std::string base = std::string(KELO_CONFIG_CORPUS_DIR) + "/" + name;
    std::string code;
    std::vector<std::string> stderr_lines;
    for (const std::string& line : ReadLines(base + ".expect")) {
      if (line.rfind("code ", 0) == 0) code = line.substr(5);
      if (line.rfind("stderr ", 0) == 0) stderr_lines.push_back(line.substr(7));
    }
    // Valid configurations would go on to reach their configured servers; those are covered
    // against the testbed.
    if (code == "1") continue;
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    const ChildResult r = RunChild(dir.path(), "path", base + ".json");
    ASSERT_TRUE(WIFEXITED(r.status));
    std::string got;
    for (const std::string& line : r.out)
      if (line.rfind("code ", 0) == 0) got = line.substr(5);
    // The expectation writes codes as "0xfefffffe".
    EXPECT_EQ(got, code);
    EXPECT_EQ(r.err, stderr_lines);
    bool call_line = false;
    for (const std::string& line : r.out)
      if (line.rfind("log 1 Module[Init] : [CALL]KELO_init, load " + base + ".json, config= ", 0) == 0)
        call_line = true;
    EXPECT_TRUE(call_line);
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

TEST(InitProcess, CrashDumpOnlyAfterTheFileEntry) {
  testsupport::TempDir with_path;
  std::ofstream(with_path.path() + "/config.json") << "{\"device_id\":5}";
  const ChildResult crashed = RunChild(with_path.path(), "crash-path", with_path.path() + "/config.json");
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
  EXPECT_EQ(DumpFiles(with_path.path()).size(), 1u);

  testsupport::TempDir with_json;
  const ChildResult plain = RunChild(with_json.path(), "crash-json", "{\"device_id\":5}");
  // Without our handler a sanitizer's own handler reports the fault and exits instead.
  if (!testsupport::UnderSanitizer()) {
    ASSERT_TRUE(WIFSIGNALED(plain.status));
    EXPECT_EQ(WTERMSIG(plain.status), SIGSEGV);
  }
  EXPECT_TRUE(DumpFiles(with_json.path()).empty());
}

int CountEntries(const char* dir) {
  int count = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

class InitCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = "op-cycles-" + std::to_string(getpid());
    port_ = testsupport::TestbedPort("KELO_MQTT_PORT");
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(sim_.ResetFor(device_));
  }
  void TearDown() override {
    KELO_destroy();
    sim_.ResetFor(device_);
  }
  testsupport::SimControl sim_;
  std::string device_;
  int port_ = 0;
};

TEST_F(InitCycles, TwentyCyclesLeaveThreadsDescriptorsAndMemoryAsTheFirst) {
  const std::string json = PrivateConfig(device_, port_);
  ASSERT_EQ(testsupport::InitRegistered(json), 1);
  KELO_destroy();
  // On purpose: the threads the first cycle ended finish exiting before the baseline is counted
  // (nothing to wait for: the baseline is what this settles to).
  std::this_thread::sleep_for(200ms);
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  const size_t heap = testsupport::HeapInUseBytes();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(testsupport::InitRegistered(json), 1) << "cycle " << i;
    KELO_destroy();
    ASSERT_EQ(KELO_audioMute("gw", true), static_cast<int>(0xff000001));
  }
  WaitUntil(
      [&] { return CountEntries("/proc/self/task") == threads && CountEntries("/proc/self/fd") == fds; }, 5s);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  if (!testsupport::UnderSanitizer()) {
    // The heap in use, not the resident size, which moves with arenas and page reuse.
    EXPECT_LE(testsupport::HeapInUseBytes(), heap + (512u << 10)) << "the heap grew by more than 512 kB";
  }
}

// Each initialisation connects a new MQTT client and waits for its subscription: a later one must
// not wait longer than the first of the process (once every later one waited a whole second for the
// MQTT library to take its new socket in). One case per mode, each in a process of its own.
class InitCycleTimes : public InitCycles, public ::testing::WithParamInterface<const char*> {};

TEST_P(InitCycleTimes, EveryInitialisationIsAsQuickAsTheFirst) {
  const std::string json = PrivateConfig(device_, port_, std::string("\"sdk_mode\":\"") + GetParam() + "\"");
  std::vector<std::chrono::milliseconds> took;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(KELO_initJson(json.c_str()), 1) << "cycle " << cycle + 1;
    took.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    KELO_destroy();
    std::cout << GetParam() << " cycle " << cycle + 1 << ": KELO_initJson took " << took.back().count()
              << " ms\n";
  }
  for (size_t cycle = 1; cycle < took.size(); ++cycle) {
    EXPECT_LE(took[cycle].count(), (2 * took[0] + testsupport::Scaled(200ms)).count())
        << "cycle " << cycle + 1 << " against the first, in ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, InitCycleTimes, ::testing::Values("server", "p2p"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The files below dir, as paths relative to it with their dates written "<date>", sorted.
std::vector<std::string> LogFilesUnder(const std::string& dir) {
  static const std::regex kDate("_[0-9]{4}-[0-9]{2}-[0-9]{2}");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), dir).string();
    files.push_back(std::regex_replace(relative, kDate, "_<date>"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// This process's descriptors open on a file below dir.
int DescriptorsUnder(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(dir + "/", 0) == 0) ++count;
  }
  return count;
}

// The process's working folder when it was made, gone back to when it ends.
struct KeptWorkingFolder {
  KeptWorkingFolder() : path(getcwd(nullptr, 0)) {}
  ~KeptWorkingFolder() {
    if (path && chdir(path) != 0) ADD_FAILURE() << "cannot go back to " << path;
    std::free(path);
  }
  KeptWorkingFolder(const KeptWorkingFolder&) = delete;
  KeptWorkingFolder& operator=(const KeptWorkingFolder&) = delete;
  char* path;
};

// The log files follow "log_enable" and "output_path" in a working folder of their own: none at
// all with file logging off, the ones the level asks for otherwise, and a configuration that cannot
// be used writes its lines to "RunInfo" all the same. KELO_destroy closes every one of them.
TEST_F(InitCycles, LogFilesFollowTheConfigurationAndCloseAtDestroy) {
  const KeptWorkingFolder kept;
  ASSERT_NE(kept.path, nullptr);
  const char* previous = kept.path;
  struct Case {
    const char* name;
    const char* extra;
    int result;
    std::vector<std::string> files;
    const char* runinfo_line;  // a line "RunInfo" must hold; "" none
  } cases[] = {
      {"off, no folder", "\"log_enable\":0", 1, {}, ""},
      {"off by default", "", 1, {}, ""},
      {"off, a folder", "\"log_enable\":0,\"output_path\":\"out/\"", 1, {}, ""},
      {"RunInfo", "\"log_enable\":1", 1, {"logs/RunInfo_<date>.txt"}, "[CALL]KELO_initJson, MODE=private"},
      {"RunInfo and the daily file",
       "\"log_enable\":2,\"output_path\":\"out/\"",
       1,
       {"logs/RunInfo_<date>.txt", "out/kelo_daily_<date>.txt"},
       "[CALL]KELO_destroy, succ"},
      {"a configuration that cannot be used",
       "\"log_enable\":0,\"ice_timeout\":\"soon\"",
       static_cast<int>(0xfefffffe),
       {"logs/RunInfo_<date>.txt"},
       "[CALL]KELO_initJson, [ice_timeout] Wrong type, the correct type is an integer type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    const std::string dir = std::filesystem::canonical(work.path()).string();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_, c.extra)), c.result);
    EXPECT_EQ(LogFilesUnder(dir), c.files);
    // A refused configuration's file is closed again before the call returns.
    EXPECT_EQ(DescriptorsUnder(dir), c.result == 1 ? static_cast<int>(c.files.size()) : 0);
    KELO_destroy();
    EXPECT_EQ(DescriptorsUnder(dir), 0) << "a log file stays open after KELO_destroy";
    EXPECT_EQ(LogFilesUnder(dir), c.files);
    if (*c.runinfo_line) {
      std::string runinfo;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs", error))
        if (entry.path().filename().string().rfind("RunInfo_", 0) == 0)
          runinfo += testsupport::ReadWholeFile(entry.path().string());
      EXPECT_NE(runinfo.find(c.runinfo_line), std::string::npos) << runinfo;
    }
    ASSERT_EQ(chdir(previous), 0);
  }
}

// A refused configuration tells its reason to the application's log callback and, whatever
// "log_enable" says, to "RunInfo": the file holds the reason, is closed when the call returns, and the
// KELO_destroy after it writes nothing more into it.
TEST_F(InitCycles, RefusedConfigurationsLogTheirReasonAndLeaveNoFileOpen) {
  const KeptWorkingFolder kept;
  ASSERT_NE(kept.path, nullptr);
  const char* previous = kept.path;
  std::string no_streams = PrivateConfig(device_, port_);
  const size_t streams = no_streams.find("\"max_streams\":4");
  ASSERT_NE(streams, std::string::npos);
  no_streams.replace(streams, std::strlen("\"max_streams\":4"), "\"max_streams\":0");
  struct Refusal {
    const char* name;
    std::string json;  // without "log_enable"
    std::string reason;
  } refusals[] = {
      {"no streams", no_streams,
       "Check Error Missing required value device_id " + device_ +
           " device_name test console max_streams 0 "
           "cloud_mode private"},
      {"sdk mode in capitals", PrivateConfig(device_, port_, "\"sdk_mode\":\"SERVER\""),
       "[CALL]KELO_initJson, Check Error [sdk_mode] must be p2p or server"},
      {"port span of 99", PrivateConfig(device_, port_, "\"min_port\":50000,\"max_port\":50099"),
       "Check Error [port] config min_port and max_port faield, port range illegal"},
  };
  for (const Refusal& refusal : refusals) {
    for (const int log_enable : {0, 1}) {
      SCOPED_TRACE(std::string(refusal.name) + ", log_enable " + std::to_string(log_enable));
      testsupport::TempDir work;
      const std::string dir = std::filesystem::canonical(work.path()).string();
      ASSERT_EQ(chdir(dir.c_str()), 0);
      std::string json = refusal.json;
      json.insert(json.size() - 1, ",\"log_enable\":" + std::to_string(log_enable));
      {
        apitest::LogRecorder log;
        EXPECT_EQ(KELO_initJson(json.c_str()), static_cast<int>(0xfefffffd));
        EXPECT_TRUE(log.Has(std::string("3 Module[kelo] : ") + refusal.reason));
      }
      EXPECT_EQ(DescriptorsUnder(dir), 0) << "a log file stays open after the refusal";
      ASSERT_EQ(LogFilesUnder(dir), std::vector<std::string>{"logs/RunInfo_<date>.txt"});
      std::string runinfo_path;
      for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs"))
        runinfo_path = entry.path().string();
      const std::string runinfo = testsupport::ReadWholeFile(runinfo_path);
      EXPECT_NE(runinfo.find(refusal.reason), std::string::npos) << runinfo;
      KELO_destroy();
      EXPECT_EQ(testsupport::ReadWholeFile(runinfo_path), runinfo) << "KELO_destroy wrote into the file";
      EXPECT_EQ(DescriptorsUnder(dir), 0);
      ASSERT_EQ(chdir(previous), 0);
    }
  }
}

// Resident anonymous memory of this process (RssAnon of /proc/self/status), bytes.
size_t ResidentAnonBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long kb = 0;
    if (std::sscanf(line.c_str(), "RssAnon: %lu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

// What a session's threads free between blocks still in use stays resident in malloc's arenas,
// where the next session's threads, given other arenas, do not reuse it: sessions one after the
// other added 3 to 4 MB each over the first ten in either mode (the road run's --cycles).
// KELO_destroy hands those pages back. The thread here stands for the session's: 24 MB in blocks
// below malloc's mmap threshold, every eighth kept (so the free ones cannot go back as the top of
// its arena), the rest freed.
TEST_F(InitCycles, DestroyHandsBackWhatTheSessionFreed) {
  if (testsupport::UnderSanitizer()) GTEST_SKIP() << "the sanitizer's allocator, not malloc's arenas";
  ASSERT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
  constexpr size_t kBlock = 96u << 10, kBlocks = 256, kFreed = kBlock * kBlocks * 7 / 8;
  std::vector<void*> kept;
  const size_t before = ResidentAnonBytes();
  std::thread([&] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 8 == 7)
        kept.push_back(blocks[i]);
      else
        std::free(blocks[i]);
    }
  }).join();
  const size_t freed = ResidentAnonBytes();
  ASSERT_GE(freed, before + kFreed / 2) << "malloc gave the freed blocks back by itself: nothing to show";
  KELO_destroy();
  const size_t after = ResidentAnonBytes();
  for (void* block : kept) std::free(block);
  EXPECT_LE(after + kFreed * 3 / 4, freed) << "KELO_destroy left " << (freed - std::min(freed, after)) / 1024
                                           << " KiB of " << kFreed / 1024 << " KiB freed resident";
}

// A kick-out that arrives while the initialisation waits for its registration reply destroys the
// library from "kelo_globle" while the initialisation's own failure path destroys it too; other
// threads keep calling exports throughout.
TEST_F(InitCycles, KickOutDuringTheFailurePathWithConcurrentExports) {
  ASSERT_TRUE(sim_.ScriptFor(device_, "{\"registration\":{\"mode\":\"silent\"}}"));
  apitest::StateRecorder states;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      int fds[1] = {0};
      while (!stop.load()) {
        KELO_audioMute("gw", t % 2 == 0);
        KELO_registerOnState(nullptr, nullptr);
        KELO_sendControlData("gw", "x", 1, 0);
        KELO_disconnect(fds, 1);
        KELO_getGwList();
        std::this_thread::sleep_for(1ms);  // on purpose: spaces the calls
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    const int64_t since = sim_.Records().empty() ? 0 : sim_.Records().back().seq;
    std::thread kicker([&] {
      // Once the registration request is out, the client is subscribed: kick it out.
      if (sim_.WaitForRecord(
              [&](const testsupport::SimRecord& r) { return r.source == device_ && r.type == 1; }, 5000ms,
              nullptr, since)) {
        sim_.SendEnvelope(device_, 16, "");
      }
    });
    EXPECT_EQ(KELO_initJson(PrivateConfig(device_, port_).c_str()), static_cast<int>(0xfdfffff9));
    kicker.join();
    EXPECT_TRUE(
        WaitUntil([&] { return KELO_audioMute("gw", true) == static_cast<int>(0xff000001); }, 5000ms));
  }
  stop = true;
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(states.Saw(3));
  ASSERT_TRUE(sim_.ResetFor(device_));
  EXPECT_EQ(testsupport::InitRegistered(PrivateConfig(device_, port_)), 1);
}

}  // namespace
