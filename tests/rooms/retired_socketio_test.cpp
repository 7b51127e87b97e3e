// Socket.io clients retired into the engine are closed by its clean-up timer, one per tick, and the
// room server sees their connections end.
#include <gtest/gtest.h>

#include "engine/MediaEngine.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using siotest::json;
using siotest::RoomControl;
using siotest::Session;
using siotest::Unique;

TEST(RetiredSocketIo, ThreeClientsCloseOnThreeConsecutiveCleanUpTicks) {
  const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
  ASSERT_NE(port, 0) << "the testbed's room server is not running";
  RoomControl ctl(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  auto* engine = static_cast<strova::MediaEngine*>(CreateStrovaEngine(false, 0));

  const std::string room = Unique("retired");
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::string> users;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<Session>());
    users.push_back(Unique("member"));
    ASSERT_TRUE(sessions.back()->ConnectAndOpen("http://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(sessions.back()->Join(room, users.back()));
  }
  std::vector<std::string> sids;
  for (const auto& c : ctl.Get("/clients")) {
    for (const auto& user : users) {
      if (c["userId"] == user) sids.push_back(c["sid"]);
    }
  }
  ASSERT_EQ(sids.size(), 3u);
  const auto handedOver = std::chrono::steady_clock::now();
  for (auto& session : sessions) engine->onDeleteSocketIo(session->client.release());
  // The hand-over returns at once: nothing is closed yet.
  EXPECT_LT(std::chrono::steady_clock::now() - handedOver,
            testsupport::Scaled(std::chrono::milliseconds(500)));
  EXPECT_EQ(engine->socketIoDeletionQueueSize(), 3u);
  for (auto& session : sessions) EXPECT_EQ(session->rec.Count("close"), 0u);

  // One client per clean-up tick (2000 ms apart): the queue shrinks by one at a time, never by two.
  // How far apart the ticks are is not checked here: on a loaded machine the closes stretch.
  std::vector<size_t> sizes = {3};
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const size_t now = engine->socketIoDeletionQueueSize();
        if (now != sizes.back()) sizes.push_back(now);
        return now == 0;
      },
      std::chrono::milliseconds(15000)));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 2, 1, 0}));

  // The server records each connection's end: three of them.
  ASSERT_TRUE(ctl.WaitRecords(
      [&](const json& r) {
        size_t ends = 0;
        for (const auto& d : r["disconnects"]) {
          for (const auto& sid : sids) ends += d["sid"] == sid ? 1 : 0;
        }
        return ends == 3;
      },
      15000));
  EXPECT_EQ(engine->socketIoDeletionQueueSize(), 0u);
  DestroyStrovaEngine(engine);
}

}  // namespace
