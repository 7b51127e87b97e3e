// Reloads of silent or lost signalling: the engine's own monitor when the room stops asking for
// statistics, and the signalling client's reload after a TLS room server went away.
#include <gtest/gtest.h>

#include <memory>

#include "IMediaEngine.h"
#include "host_support.h"
#include "room_observer.h"
#include "session.h"
#include "strova_api.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using roomtest::RoomObserver;
using siotest::json;
using siotest::RoomControl;
using siotest::Unique;
using testsupport::WaitUntil;

size_t countRecords(const RoomControl& ctl, const std::string& kind,
                    const std::function<bool(const json&)>& pred) {
  size_t n = 0;
  const json r = ctl.Records();
  for (const auto& e : r[kind]) n += pred(e);
  return n;
}

// Both engines lose their TLS room server. At the client's third reconnect attempt it asks for a
// reload: the engine with Lumo data and no connected media gives the room up, the other fetches
// its signalling address again and keeps trying.
TEST(RoomReload, TlsOutageGivesUpWithLumoDataAndRefetchesWithout) {
  testsupport::PrivateTestbed tb("room");
  ASSERT_TRUE(tb.ok());
  RtcSetSignalTlsVerify(true, tb.Value("KELO_CA_FILE").c_str());
  const std::string tls = "https://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_TLS_PORT"));
  const std::string room = Unique("tls");
  LogCollector log;
  RoomObserver withLumo, without;
  quvix::IMediaEngine* lumo = CreateStrovaEngineLumo(false, 0, 0);
  quvix::IMediaEngine* plain = CreateStrovaEngine(false, 0);
  lumo->RegisterMediaObserver(&withLumo, nullptr);
  plain->RegisterMediaObserver(&without, nullptr);
  lumo->SetLumoData("lumo-sig#extra");
  for (auto* engine : {lumo, plain}) engine->SetSignalUrls(tls.c_str());
  ASSERT_EQ(lumo->Join(9, room.c_str(), "L", "s", 0, false, nullptr), 0);
  ASSERT_EQ(plain->Join(9, room.c_str(), "P", "s", 0, false, nullptr), 0);
  ASSERT_TRUE(withLumo.waitLine("joined L 1", 15000));
  ASSERT_TRUE(without.waitLine("joined P 1", 15000));

  ASSERT_EQ(tb.Command("stop room"), 0);
  ASSERT_TRUE(withLumo.waitLine("joined L 0", 40000));
  EXPECT_FALSE(lumo->IsJoined());
  EXPECT_TRUE(log.waitFor(
      "signal and media all disconnect, we should GetRtcConfig from mqtt sdkAppId:9 roomId:" + room +
      " userId:L"));
  ASSERT_TRUE(without.waitEvent(200315, 40000));
  EXPECT_EQ(without.events(200315)[0].level, 3);
  // The engine without Lumo data fetched again and is still in its room, trying to reconnect.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& line : log.containing("reload room config m_sigalling:")) {
          if (line.find(" userId:P roomId:" + room) != std::string::npos) return true;
        }
        return false;
      },
      5s));
  EXPECT_TRUE(plain->IsJoined());
  EXPECT_TRUE(without.linesWith("joined P 0").empty());
  EXPECT_TRUE(
      log.containing("we should GetRtcConfig from mqtt sdkAppId:9 roomId:" + room + " userId:P").empty());

  // Back up: the engine that gave up joins anew, the other rejoins on its own.
  ASSERT_EQ(tb.Command("start room"), 0);
  ASSERT_EQ(lumo->Join(9, room.c_str(), "L", "s", 0, false, nullptr), 0);
  EXPECT_TRUE(withLumo.waitLine("joined L 1", 20000, 2));
  EXPECT_TRUE(without.waitLine("joined P 1", 30000, 2));
  DestroyStrovaEngine(lumo);
  DestroyStrovaEngine(plain);
  RtcSetSignalTlsVerify(true, nullptr);
}

// The room stops asking for statistics: about 10 s after the join the monitor reloads (a warning,
// event 200315, a new scheduling request and join), again after each further 10 s of silence, and
// no more once the requests resume.
TEST(RoomReload, SilentSignallingReloadsUntilStatisticsResume) {
  const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
  ASSERT_NE(port, 0) << "the testbed's room server is not running";
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  RoomControl ctl(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  const std::string room = Unique("silent"), user = Unique("user");
  ctl.Script({{"getstats", {{"room", room}, {"period_ms", 0}}}});
  auto configs = [&] {
    return countRecords(ctl, "http", [&](const json& h) {
      return h["path"] == "/config" && h["body"].get<std::string>().find(room) != std::string::npos;
    });
  };
  auto joins = [&] {
    return countRecords(ctl, "events",
                        [&](const json& e) { return e["name"] == "join" && e["userId"] == user; });
  };
  LogCollector log;
  RoomObserver observer;
  quvix::IMediaEngine* engine = CreateStrovaEngine(false, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  ASSERT_EQ(engine->Join(1400, room.c_str(), user.c_str(), "s", 0, false, url.c_str()), 0);
  ASSERT_TRUE(observer.waitLine("joined " + user + " 1"));
  const auto joinedAt = std::chrono::steady_clock::now();

  ASSERT_TRUE(observer.waitEvent(200315, 20000));
  EXPECT_GE(std::chrono::steady_clock::now() - joinedAt, std::chrono::milliseconds(9000));
  auto reload = observer.events(200315)[0];
  EXPECT_EQ(reload.level, 3);
  EXPECT_EQ(reload.attr,
            R"({"desc":"EV_SIGNAL_AUTO_RECONNECT","roomId":")" + room + R"(","userId":")" + user + R"("})");
  ASSERT_TRUE(log.waitFor("ms onReload userId:" + user + " roomId:" + room));
  const auto warn = log.containing("ms onReload userId:" + user + " roomId:" + room)[0];
  EXPECT_EQ(warn.rfind("WARN|", 0), 0u) << warn;
  EXPECT_NE(warn.find("signalling last stats time:"), std::string::npos) << warn;
  EXPECT_TRUE(WaitUntil([&] { return configs() == 2 && joins() == 2; }, 10s));
  EXPECT_TRUE(engine->IsJoined());

  ASSERT_TRUE(observer.waitEvent(200315, 20000, 2));
  // A loaded machine may already be into the next reload: each one asks and joins once more.
  EXPECT_TRUE(WaitUntil([&] { return configs() >= 3 && joins() >= 3; }, 30s));

  // Statistics requests resume: each renews the signalling's liveness.
  ctl.Script({{"getstats", {{"room", room}, {"period_ms", 1000}}}});
  // On purpose: the requests resume; then, for longer than the 10 s a reload waits, none comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const size_t reloads = observer.events(200315).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(13000));
  EXPECT_EQ(observer.events(200315).size(), reloads);
  EXPECT_TRUE(engine->IsJoined());
  DestroyStrovaEngine(engine);
}

}  // namespace
