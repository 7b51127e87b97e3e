// Reloads of silent or lost signalling: the engine's own monitor when the room stops asking for
// statistics, and the signalling client's reload after a TLS room server went away.
#include <gtest/gtest.h>

#include <memory>

#include "IMediaEngine.h"
#include "host_support.h"
#include "room_control.h"
#include "room_observer.h"
#include "strova_api.h"
#include "testbed_env.h"

namespace {

using hosttest::eventually;
using hosttest::LogCollector;
using roomtest::RoomObserver;
using siotest::json;
using siotest::RoomControl;

std::string uniqueId(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

size_t countRecords(const RoomControl& ctl, const std::string& kind, const std::function<bool(const json&)>& pred) {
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
  const std::string room = uniqueId("tls");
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
  EXPECT_TRUE(log.waitFor("signal and media all disconnect, we should GetRtcConfig from mqtt sdkAppId:9 roomId:" +
                          room + " userId:L"));
  ASSERT_TRUE(without.waitEvent(200315, 40000));
  EXPECT_EQ(without.events(200315)[0].level, 3);
  // The engine without Lumo data fetched again and is still in its room, trying to reconnect.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : log.containing("reload room config m_sigalling:")) {
          if (line.find(" userId:P roomId:" + room) != std::string::npos) return true;
        }
        return false;
      },
      5000));
  EXPECT_TRUE(plain->IsJoined());
  EXPECT_TRUE(without.linesWith("joined P 0").empty());
  EXPECT_TRUE(log.containing("we should GetRtcConfig from mqtt sdkAppId:9 roomId:" + room + " userId:P").empty());

  // Back up: the engine that gave up joins anew, the other rejoins on its own.
  ASSERT_EQ(tb.Command("start room"), 0);
  ASSERT_EQ(lumo->Join(9, room.c_str(), "L", "s", 0, false, nullptr), 0);
  EXPECT_TRUE(withLumo.waitLine("joined L 1", 20000, 2));
  EXPECT_TRUE(without.waitLine("joined P 1", 30000, 2));
  DestroyStrovaEngine(lumo);
  DestroyStrovaEngine(plain);
  RtcSetSignalTlsVerify(true, nullptr);
}

}  // namespace
