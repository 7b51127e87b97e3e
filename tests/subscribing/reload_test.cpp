// A reload of lost signalling while the gateway's media still flows: the engine with Lumo data
// keeps its room (the received stream counts as media up) and the media goes on. The room server
// is stopped: a private testbed.
#include <gtest/gtest.h>

#include "subscribe_fixture.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace subtest {
namespace {

using namespace std::chrono_literals;

using hosttest::LogCollector;
using testsupport::WaitUntil;

TEST(SubscribingReload, LostSignallingWithConnectedReceivedMediaKeepsTheRoom) {
  testsupport::PrivateTestbed tb("room");
  ASSERT_TRUE(tb.ok());
  testsupport::TempDir dir;
  ASSERT_TRUE(gwtest::MakeTestClip(dir.File("clip.mkv"), 2));
  RtcSetSignalTlsVerify(true, tb.Value("KELO_CA_FILE").c_str());
  const std::string room = siotest::Unique("reload");
  gwtest::GatewayProcess gw(tb.Value("KELO_ROOM_URL"), room, "gateway", dir.File("clip.mkv"), dir.path());
  ASSERT_TRUE(gw.WaitJoined());

  LogCollector log;
  ReceiveObserver observer;
  quvix::IMediaEngine* engine = CreateStrovaEngineLumo(false, 0, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  engine->SetLumoData("lumo-sig#extra");
  const std::string tls = "https://127.0.0.1:" + std::to_string(tb.Port("KELO_ROOM_TLS_PORT"));
  engine->SetSignalUrls(tls.c_str());
  ASSERT_EQ(engine->Join(9, room.c_str(), "L", "s", 0, false, nullptr), 0);
  ASSERT_TRUE(observer.wait("joined L 1"));
  ASSERT_TRUE(observer.wait("added gateway track_video0 2"));
  ASSERT_EQ(engine->Subscribe("gateway", "track_video0"), 0);
  ASSERT_TRUE(observer.wait("sub gateway track_video0 2 0"));
  ASSERT_TRUE(WaitUntil([&] { return observer.packetCount("track_video0") >= 10; }, 10s));

  ASSERT_EQ(tb.Command("stop room"), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return !log.containing("remote stream is connected sdkAppId: 9 roomId:" + room).empty(); }, 40s));
  EXPECT_TRUE(log.containing("signal and media all disconnect").empty());
  EXPECT_TRUE(observer.with("joined L 0").empty());
  EXPECT_TRUE(engine->IsJoined());
  // The gateway's media does not depend on the room server.
  const size_t before = observer.packetCount("track_video0");
  EXPECT_TRUE(WaitUntil([&] { return observer.packetCount("track_video0") >= before + 30; }, 10s));
  DestroyStrovaEngine(engine);
  RtcSetSignalTlsVerify(true, nullptr);
  EXPECT_EQ(gw.SanitizerReports(), Strings());
}

}  // namespace
}  // namespace subtest
