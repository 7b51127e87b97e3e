// The manager's tasks: the names under which they are logged, when delayed re-joins run, and what
// a synchronous task that throws gives back. A counting adapter stands in for the server adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/sdk_logger.h"
#include "counting_adapter.h"
#include "line_recorder.h"
#include "manager/server/kelo_manager_server.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A manager whose gateway "gw1" is served by a counting adapter (stream 1 in window 0).
struct CountedManager {
  CountedManager() {
    manager->registry().ReplaceAdapter(0, adapter);
    manager->registry().SubscribeStream("gw1", {1}, {0}, false, 2, 0);
  }
  ~CountedManager() { manager->registry().DestroyAll(); }
  std::shared_ptr<CountingAdapter> adapter = std::make_shared<CountingAdapter>();
  std::shared_ptr<KeloManagerServer> manager = std::make_shared<KeloManagerServer>();
};

// Every line of the daily log files in dir.
std::vector<std::string> DailyLines(const std::string& dir) {
  std::vector<std::string> lines;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("kelo_daily", 0) != 0) continue;
      std::ifstream in(dir + "/" + e->d_name);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    closedir(d);
  }
  return lines;
}

TEST(ServerManagerTasks, NamedTasksReachTheDailyLogUnderTheirNames) {
  testsupport::TempDir dir;
  SdkLogger& logger = SdkLogger::Instance();
  logger.SetLogDir(dir.path() + "/");
  logger.SetMode(3);  // the daily file at debug level: the asynchronous posts' lines
  std::string control;
  {
    CountedManager counted;
    KeloManagerServer& m = *counted.manager;
    control = m.control_thread().log_name();
    m.OnSessionUpdate("s1", "gw1", 1);
    m.ReJoin("gw1", 1, 0);
    m.ReJoin("gw1", 1, 2000);
    m.Destroy();
  }
  logger.SetMode(0);
  logger.ReleaseLoggers(true);
  const std::vector<std::string> lines = DailyLines(dir.path());
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"KeloThread ASync [" + control + "] KeloManagerServer::OnSessionUpdate:2150",
       2},  // before and after the post
      {"KeloThread ASync [" + control + "] KeloManagerServer::ReJoin:179", 2},
      {"KeloThread ASync [" + control + "] KeloManagerServer::ReJoin:183", 2},
      {"KeloThread Sync [" + control + "] KeloManagerServer::Destroy:2608 cost time: ", 1},
  };
  for (const auto& c : cases) {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(c.text) != std::string::npos;
    EXPECT_EQ(n, c.count) << c.text;
  }
  for (const auto& line : lines) {
    if (line.find("KeloManagerServer::Destroy:2608 cost time: ") != std::string::npos) {
      EXPECT_NE(line.find(" return: 0"), std::string::npos) << line;
    }
  }
}

TEST(ServerManagerTasks, ReJoinsRunAfterTheRunningTaskOrThreeSecondsLater) {
  CountedManager counted;
  KeloManagerServer& m = *counted.manager;
  std::mutex mutex;
  std::vector<Clock::time_point> joins;
  counted.adapter->SetOnCall([&](const std::string& name) {
    if (name != "join") return;
    std::lock_guard<std::mutex> lock(mutex);
    joins.push_back(Clock::now());
  });
  auto joined = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return joins;
  };
  // Asked for from a task on control_task itself, as the adapters do from inside a join: both
  // wait for that task to end, the delayed one whatever positive delay it was given.
  const Clock::time_point start = Clock::now();
  m.control_thread().ASync(
      [&m] {
        m.ReJoin("gw1", 1, 7);
        m.ReJoin("gw1", 1, 0);
        std::this_thread::sleep_for(300ms);  // on purpose: a task that lasts
      },
      "busy");
  std::this_thread::sleep_for(100ms);  // on purpose: inside the task, where no re-join may run
  ASSERT_TRUE(joined().empty()) << "a re-join ran inside the task that asked for it";
  testsupport::WaitUntil([&] { return joined().size() >= 2; }, 10s);
  const auto times = joined();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0] - start, 300ms);
  EXPECT_LT(times[0] - start, 2000ms);
  EXPECT_GE(times[1] - start, 3000ms);
  EXPECT_LT(times[1] - start, 5000ms);
}

TEST(ServerManagerTasks, TeardownThatThrowsGivesItsDefaultAndTheCallStillAnswers) {
  LineRecorder lines;
  CountedManager counted;
  counted.adapter->SetOnCall([](const std::string& name) {
    if (name == "destroy_all") throw std::runtime_error("adapter gone wrong");
  });
  EXPECT_EQ(counted.manager->Destroy(), 1);
  const std::string control = counted.manager->control_thread().log_name();
  EXPECT_EQ(lines.count("KeloThread Sync [" + control + "] Exception caught:adapter gone wrong"), 1u);
  EXPECT_EQ(lines.count("KeloManagerServer::Destroy:2608 cost time"), 0u);
  // The thread goes on serving.
  EXPECT_EQ(counted.manager->control_thread().Sync([] { return 5; }, "after", -1), 5);
  counted.adapter->SetOnCall(nullptr);
}

// A manager with four windows that notes what each synchronous task gave back.
class WatchedManager : public KeloManagerServer {
 public:
  WatchedManager() { max_streams_ = 4; }
  std::vector<std::pair<std::string, int32_t>> results;

 protected:
  int32_t RunControlTask(std::function<int32_t()> task, const char* task_name,
                         int32_t default_result) override {
    const int32_t r = KeloManagerServer::RunControlTask(std::move(task), task_name, default_result);
    results.emplace_back(task_name, r);
    return r;
  }
};

TEST(ServerManagerTasks, ThrowingSynchronousTasksYieldTheirDefaults) {
  struct Case {
    const char* name;
    const char* throwing_call;  // the adapter call that throws inside the task
    std::function<int32_t(KeloManagerServer&)> operation;
    const char* task;
    int32_t task_result;  // what the wait gives back
    int32_t result;       // what the operation answers after it
  } cases[] = {
      {"connect", "create",
       [](KeloManagerServer& m) {
         const int32_t streams[] = {1}, windows[] = {0};
         return m.ConnectPeer("gw1", "", 1, streams, windows, 0);
       },
       "KeloManagerServer::ConnectPeer:", static_cast<int32_t>(0xfd000001), 1},
      {"mute", "mute", [](KeloManagerServer& m) { return m.AudioMute("gw1", 1); },
       "KeloManagerServer::AudioMute:83", -3, static_cast<int32_t>(0xfffffff0)},
      {"window disconnect", "unsubscribe_video",
       [](KeloManagerServer& m) {
         const int32_t windows[] = {0};
         return m.DisconnectPeer(windows, 1);
       },
       "KeloManagerServer::DoDisconnectPeer:2283", -3, 1},
      {"teardown", "destroy_all", [](KeloManagerServer& m) { return m.Destroy(); },
       "KeloManagerServer::Destroy:2608", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder lines;
    auto adapter = std::make_shared<CountingAdapter>();
    auto manager = std::make_shared<WatchedManager>();
    manager->registry().ReplaceAdapter(0, adapter);
    manager->registry().SubscribeStream("gw1", {1}, {0}, false, 2, 0);
    const std::string throwing = c.throwing_call;
    adapter->SetOnCall([throwing](const std::string& name) {
      if (name == throwing) throw std::runtime_error("adapter gone wrong");
    });
    EXPECT_EQ(c.operation(*manager), c.result);
    adapter->SetOnCall(nullptr);
    ASSERT_EQ(manager->results.size(), 1u);
    EXPECT_EQ(manager->results[0].first.rfind(c.task, 0), 0u) << manager->results[0].first;
    EXPECT_EQ(manager->results[0].second, c.task_result);
    EXPECT_EQ(lines.count("KeloThread Sync [" + manager->control_thread().log_name() +
                          "] Exception caught:adapter gone wrong"),
              1u);
    // The thread goes on serving.
    EXPECT_EQ(manager->control_thread().Sync([] { return 5; }, "after", -1), 5);
    manager->registry().DestroyAll();
  }
}

}  // namespace
