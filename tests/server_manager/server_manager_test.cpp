// The server-mode manager on its own: event names, gateways' session ids, its task threads at
// teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "api/kelo_hidden_api.h"
#include "api/process_state.h"
#include "manager/server/kelo_manager_server.h"
#include "manager/shared/event_codes.h"
#include "wait_until.h"

namespace {

// The manager with its window tables sized as an initialisation would.
class WindowedManager : public KeloManagerServer {
 public:
  explicit WindowedManager(int32_t windows) {
    max_streams_ = windows;
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_ids_.assign(static_cast<size_t>(windows), std::string());
    reported_session_ids_.assign(static_cast<size_t>(windows), std::string());
  }
  // Waits until everything queued on "control_task" so far has run.
  void DrainControl() {
    control_thread().Sync([] { return 0; }, "drain", -1);
  }
};

TEST(ServerManagerEvents, EventCodeNames) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {{108000, "user_operation"},
               {104003, "decode first cost"},
               {106203, "rtc_pull_steam_stop"},
               {102001, "create_vdieo_encoder_success"},
               {107001, "sdk_init"},
               {104103, "name unknow"},
               {0, "name unknow"}};
  for (const auto& c : cases) EXPECT_STREQ(EventCodeName(c.code), c.name) << c.code;
}

TEST(ServerManagerSessions, SessionUpdateStoresTheLaterIdForTheMappedWindow) {
  auto manager = std::make_shared<WindowedManager>(8);
  manager->registry().SubscribeStream("gw1", {1, 2}, {3, 5}, false, 2, 0);
  struct Step {
    const char* session;
    const char* gwid;
    int32_t stream;
  } steps[] = {
      {"s-first", "gw1", 2}, {"s-later", "gw1", 2},  // the later wins
      {"s-other", "gw9", 2},                         // gateway not connected: nothing
      {"s-nowin", "gw1", 4},                         // stream without a window: nothing
      {"s-one", "gw1", 1},
  };
  for (const auto& s : steps) manager->OnSessionUpdate(s.session, s.gwid, s.stream);
  manager->DrainControl();
  EXPECT_EQ(manager->SessionId(5), "s-later");
  EXPECT_EQ(manager->SessionId(3), "s-one");
  for (int32_t w : {0, 1, 2, 4, 6, 7}) EXPECT_EQ(manager->SessionId(w), "") << w;
  EXPECT_EQ(manager->SessionId(-1), "");
  EXPECT_EQ(manager->SessionId(8), "");
  manager->registry().DestroyAll();
}

TEST(ServerManagerSessions, SessionIdsReadWhileWritten) {
  auto manager = std::make_shared<WindowedManager>(2);
  manager->registry().SubscribeStream("gw1", {1}, {0}, false, 2, 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::string id = manager->SessionId(0);
      ASSERT_TRUE(id.empty() || id.rfind("session-", 0) == 0) << id;
    }
  });
  for (int i = 0; i < 200; ++i) manager->OnSessionUpdate("session-" + std::to_string(i), "gw1", 1);
  manager->DrainControl();
  stop = true;
  reader.join();
  EXPECT_EQ(manager->SessionId(0), "session-199");
  manager->registry().DestroyAll();
}

TEST(ServerManagerWindows, ExtensionRenderContentAnswersForWindowsThatShowAStream) {
  // Reached as the library's unexported functions reach it, with this manager as the process's.
  auto manager = std::make_shared<WindowedManager>(4);
  manager->registry().SubscribeStream("gw1", {1, 2}, {0, 2}, false, 2, 0);
  ASSERT_EQ(ExchangeManager(manager), nullptr);
  constexpr int kNotInit = static_cast<int>(0xff000001);
  struct Case {
    int conn_fd;
    int result;
  } cases[] = {{0, 1}, {2, 1}, {1, kNotInit}, {3, kNotInit}, {-1, kNotInit}, {4, kNotInit}};
  for (const auto& c : cases) {
    EXPECT_EQ(KELO_addExtensionRenderContent(c.conn_fd, 7, nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9), c.result)
        << c.conn_fd;
    EXPECT_EQ(KELO_modifyExtensionRenderContent(c.conn_fd, 7, 8, nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9),
              c.result)
        << c.conn_fd;
  }
  // Delete only looks: the window keeps its stream and still answers.
  KELO_deleteExtendionRenderContent(2, 0);
  KELO_deleteExtendionRenderContent(3, 0);
  auto streams = manager->GetGatewayStreams("gw1");
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 2}}));
  EXPECT_EQ(KELO_addExtensionRenderContent(2, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
  // A window let go of answers as unbound.
  manager->registry().RemoveWindow(2);
  EXPECT_EQ(KELO_modifyExtensionRenderContent(2, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), kNotInit);
  EXPECT_EQ(ExchangeManager(nullptr), manager);
  manager->registry().DestroyAll();
}

TEST(ServerManagerTeardown, QueuedTasksNeverOutliveTheManager) {
  // A busy control thread with session updates and re-joins queued behind it: the destructor
  // drops them, so none reads the freed registry or tables (ASan sees any that would).
  for (int round = 0; round < 3; ++round) {
    auto manager = std::make_shared<WindowedManager>(4);
    manager->registry().SubscribeStream("gw1", {1}, {0}, false, 2, 0);
    std::atomic<bool> started{false};
    manager->control_thread().ASync(
        [&started] {
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // on purpose: a busy task
        },
        "busy");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(1)));
    for (int i = 0; i < 50; ++i) manager->OnSessionUpdate("s" + std::to_string(i), "gw1", 1);
    manager->ReJoin("gw1", 0, 1);
    manager->ReJoin("gw1", 0, 0);
    manager->callback_thread().ASync([m = manager.get()] { (void)m->registry().GetGatewayIds(); }, "cb");
    manager->registry().DestroyAll();
    manager.reset();
  }
}

TEST(ServerManagerTeardown, DestroyTearsDownOnTheControlThread) {
  auto manager = std::make_shared<WindowedManager>(4);
  manager->registry().SubscribeStream("gw1", {1}, {0}, false, 2, 1);
  EXPECT_EQ(manager->GetGatewayMode("gw1"), "server2");
  EXPECT_EQ(manager->GetGatewayStreams("gw1"), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
  EXPECT_EQ(manager->Destroy(), 1);
  EXPECT_EQ(manager->GetGatewayMode("gw1"), "unknown");
  EXPECT_TRUE(manager->GetGatewayStreams("gw1").empty());
}

}  // namespace
