// The application's commands to a gateway in peer-to-peer mode, as the gateway stream receives
// them on its data channel: control data (exact text, size limit, slot choice, refusals), digital
// zoom, render settings, and the operator's external audio on the sending engine.
#include "common/base64.h"
#include "p2p_manager_fixture.h"

namespace p2pmanagertest {
namespace {

std::string ControlText(const std::string& data) {
  std::string body;
  Base64Encode(data, body);
  return "{\n\t\"type\":\t90,\n\t\"body\":\t\"" + body + "\"\n}";
}

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return out;
}

int SendControl(const std::string& gwid, const std::string& data, int qos = 1) {
  return KELO_sendControlData(gwid.c_str(), data.data(), static_cast<int>(data.size()), qos);
}

TEST_F(P2PManagerTest, ControlDataGoesAsPrintedJsonOverTheLowestStreamsSlot) {
  Init();
  auto s1 = Stream(1);
  auto s2 = Stream(2);
  // Stream 1 on slot 3, stream 2 on slot 1: the lower stream id is tried first.
  ASSERT_EQ(Connect({1, 2}, {3, 1}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 1 3 2"));
  ASSERT_TRUE(WaitState(gwid_ + " 2 1 2"));
  struct Case {
    size_t bytes;
    int result;
  } cases[] = {{1, 1}, {726, 1}, {727, static_cast<int>(0xf7fffffe)}, {800, static_cast<int>(0xf7fffffe)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string data = Bytes(c.bytes);
    EXPECT_EQ(SendControl(gwid_, data), c.result);
    if (c.result == 1) {
      EXPECT_TRUE(s1->WaitText([&](const std::string& t) { return t == ControlText(data); }));
    }
  }
  // Only the accepted ones arrived, all on stream 1's slot.
  // on purpose: time for texts that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s1->TextsOfType(90).size(), 2u);
  EXPECT_TRUE(s2->TextsOfType(90).empty());
  // The log shows at most the data's length, escaped.
  const std::string tagged = std::string("ab\x01", 3) + "zSECRET-BEYOND-LENGTH";
  EXPECT_EQ(KELO_sendControlData(gwid_.c_str(), tagged.data(), 4, 1), 1);
  for (const auto& line : LogWith("SendControlData, gwid=" + gwid_)) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x01'), std::string::npos) << line;
  }
  // Refusals: unknown gateway, no operation permission.
  EXPECT_EQ(SendControl("nobody" + gwid_, "x"), static_cast<int>(0xff000001));
  KELO_requestPermission(gwid_.c_str(), 0);
  EXPECT_EQ(SendControl(gwid_, "x"), static_cast<int>(0xf9000000));
}

TEST_F(P2PManagerTest, ControlDataWithoutAConnectedSlotAndZoomOnBoundAndUnknownStreams) {
  Init();
  // Bound, but no gateway is there: nothing connects.
  ASSERT_EQ(Connect({4}, {2}), 1);
  EXPECT_EQ(SendControl(gwid_, "x"), -2);
  EXPECT_EQ(KELO_digitalResize(gwid_.c_str(), 4, 1, 2, 3, 4, 1280, 720), -3);
  EXPECT_EQ(KELO_digitalResize(gwid_.c_str(), 9, 1, 2, 3, 4, 1280, 720), -1);
  EXPECT_EQ(KELO_digitalResizeDouble(gwid_.c_str(), 9, 1, 2, 3, 4, 5, 6, 7, 8, 1280, 720), -1);
}

TEST_F(P2PManagerTest, ZoomKeysInOrderWithWidthAndHeightSwapped) {
  Init();
  auto s2 = Stream(2);
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  EXPECT_EQ(KELO_digitalResize(gwid_.c_str(), 2, 10, 20, 30, 40, 1280, 720), 1);
  EXPECT_TRUE(s2->WaitText([](const std::string& t) {
    return t ==
           "{\n\t\"type\":\t10,\n\t\"x1\":\t10,\n\t\"y1\":\t20,\n\t\"x2\":\t30,\n\t\"y2\":\t40,\n\t\"height\":\t1280,"
           "\n\t\"width\":\t720\n}";
  }));
  EXPECT_EQ(KELO_digitalResizeDouble(gwid_.c_str(), 2, 1, 2, 3, 4, 5, 6, 7, 8, 1920, 1080), 1);
  EXPECT_TRUE(s2->WaitText([](const std::string& t) {
    return t ==
           "{\n\t\"type\":\t10,\n\t\"x1\":\t1,\n\t\"y1\":\t2,\n\t\"x2\":\t3,\n\t\"y2\":\t4,\n\t\"x3\":\t5,\n\t\"y3\":\t6,"
           "\n\t\"x4\":\t7,\n\t\"y4\":\t8,\n\t\"height\":\t1920,\n\t\"width\":\t1080,\n\t\"streamid\":\t2\n}";
  }));
}

TEST_F(P2PManagerTest, RenderSettingsMapDegreesAndReachTheSlotsVideoChannel) {
  struct Case {
    int rotation, scale, config;
    RenderParam want;
  } cases[] = {{90, 1, 0, {1, 1, 2, 0, 0}},   {-270, 0, -15, {1, 2, 1, 0, 0}}, {180, 0, 0, {2, 2, 2, 0, 0}},
               {-180, 1, 0, {2, 1, 2, 0, 0}}, {270, 0, 0, {3, 2, 2, 0, 0}},    {-90, 0, 0, {3, 2, 2, 0, 0}},
               {450, 0, 0, {0, 2, 2, 0, 0}}};
  for (const Case& c : cases) {
    const RenderParam got = KeloManager::RenderParamOf(c.rotation, c.scale, c.config);
    EXPECT_EQ(got.rotation, c.want.rotation) << c.rotation;
    EXPECT_EQ(got.fillMode, c.want.fillMode) << c.scale;
    EXPECT_EQ(got.mirrorType, c.want.mirrorType) << c.config;
    EXPECT_EQ(got.super_resolution, 0);
    EXPECT_EQ(got.light_level, 0);
  }
  Init();
  int fds[] = {0};
  int rotations[] = {90}, scales[] = {0}, configs[] = {-15};
  // Before the slot's video channel exists the settings wait for it.
  EXPECT_EQ(KELO_SetRenderConfig(fds, rotations, scales, configs, 1), 1);
  EXPECT_FALSE(LogWith("SetRenderConfig, trackId empty, conn_fd=0, index=0").empty());
  EXPECT_EQ(KELO_SetRenderConfig(fds, rotations, scales, configs, 0), static_cast<int>(0xff000001));
  auto s2 = Stream(2);
  s2->StartMedia(320, 240);
  ASSERT_EQ(Connect({2}, {0}), 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !LogWith("p2p mode SetRemoteRenderParam, rotation:1 fillMode:2 mirrorType:1, gwid=" + gwid_ +
                        ", stream_id=2, conn_fd=0")
                    .empty();
      },
      15s));
  // Once it exists, new settings go to it at once.
  EXPECT_EQ(KELO_SetRenderConfig(fds, rotations, scales, configs, 1), 1);
  EXPECT_FALSE(LogWith("SetRenderConfig, conn_fd=0, index=0").empty());
}

TEST_F(P2PManagerTest, ExternalAudioGoesToTheGatewayOnlyWhenConfigured) {
  struct Case {
    int audio_external;
    bool external;
  } cases[] = {{1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_external);
    Init("\"audio_external\":" + std::to_string(c.audio_external));
    auto s2 = Stream(2);
    ASSERT_EQ(Connect({2}, {0}), 1);
    // The gateway invites the operator's sending engine in the gateway's own room.
    FakeGateway room(url_, gwid_, gwid_);
    ASSERT_TRUE(WaitUntil([&] { return room.joined() && room.SawUser(device_); }, 15s));
    ASSERT_EQ(room.Invite(device_), 0);
    ASSERT_TRUE(room.WaitState(2, 30000)) << [&] {
      std::string text = "the gateway's states: " + room.StatesText() + "; invites and peers in the log:";
      for (const char* part : {"nvite", "peer", "Peer"})
        for (const std::string& line : LogWith(part)) text += "\n  " + line.substr(0, 300);
      return text;
    }();
    // on purpose: time for audio that must not come
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // An external channel sends only what the application hands over; otherwise the operator's
    // microphone is sent and the application's audio is not taken.
    const int before = room.audio_packets();
    if (c.external) {
      EXPECT_EQ(before, 0);
    }
    std::vector<int16_t> pcm(480 * 2, 100);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(KELO_externAudioData(gwid_.c_str(), pcm.data(), static_cast<int>(pcm.size() * 2), 2, 48000),
                1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: the pace of 10 ms frames
    }
    EXPECT_EQ(KELO_externAudioData(gwid_.c_str(), pcm.data(), static_cast<int>(pcm.size() * 2), 3, 48000),
              static_cast<int>(0xfd000001));
    if (c.external) {
      EXPECT_TRUE(WaitUntil([&] { return room.audio_packets() > before + 10; }, 15s));
    }
    KELO_destroy();
  }
}

}  // namespace
}  // namespace p2pmanagertest
