// The manager's registry with both real adapters and real engines in the room server's rooms, the
// gateway played by the gateway simulator; and the manager's destruction with a joined engine.
#include "registered_init.h"
#include "common/sdk_logger.h"
#include "gateway_process.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/kelo_remote_impl_server.h"
#include "server_live.h"
#include "strova_api.h"
#include "temp_dir.h"

namespace serverlive {
namespace {

using namespace std::chrono_literals;
using Ints = std::vector<int32_t>;

// The room server records events as they came: a "leave" carries no argument, others a text.
TEST(RecordedRoomEvents, MatchByNameUserAndRoom) {
  const json join = json::parse(R"({"name":"join","userId":"op","roomId":"gw1","args":[{"roomId":"gw1"}]})");
  const json leave = json::parse(R"({"name":"leave","userId":"op","roomId":"gw1","args":[]})");
  const json bare = json::parse(R"({"name":"leave","userId":"op","roomId":null})");
  const json text = json::parse(R"({"name":"message","userId":"op","roomId":"gw1","args":["hi"]})");
  struct Case {
    const json* event;
    const char *name, *user, *room;
    bool matches;
  } cases[] = {
      {&join, "join", "op", "gw1", true},     {&join, "join", "op", "gw2", false},
      {&join, "join", "other", "", false},    {&leave, "leave", "op", "gw1", true},
      {&leave, "leave", "op", "gw2", false},  {&leave, "leave", "op", "", true},
      {&bare, "leave", "op", "gw1", false},   {&bare, "leave", "op", "", true},
      {&text, "message", "op", "gw1", true},  {&text, "message", "op", "gw2", false},
      {&text, "message", "other", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventMatches(*c.event, c.name, c.user, c.room), c.matches)
        << c.event->dump() << " " << c.name << "/" << c.user << "/" << c.room;
  }
}

class RegistryRoom : public ServerLive {
 protected:
  void SetUp() override {
    ServerLive::SetUp();
    clip_ = records_.File("clip.mkv");
    ASSERT_TRUE(gwtest::MakeTestClip(clip_));
  }
  // The gateway simulator in its room, publishing the given channels.
  std::unique_ptr<gwtest::GatewayProcess> StartGateway(const std::string& channels) {
    auto gateway = std::make_unique<gwtest::GatewayProcess>("http://127.0.0.1:" + std::to_string(room_port_),
                                                            gw_, gw_, clip_, records_.path(),
                                                            std::vector<std::string>{"--channels", channels});
    EXPECT_TRUE(gateway->WaitJoined());
    return gateway;
  }
  static bool Announce(gwtest::GatewayProcess& gateway, const std::string& channel, bool publish) {
    const json answer = gateway.control().Post("/announce", {{"channel", channel}, {"publish", publish}});
    return answer.value("ok", false);
  }
  static bool HasEngine(KeloManagerServer& manager, const std::string& gwid) {
    auto server = std::dynamic_pointer_cast<KeloRemoteImplServer>(manager.registry().adapter(0));
    auto lumo = std::dynamic_pointer_cast<KeloRemoteImplLumo>(manager.registry().adapter(1));
    std::lock_guard<std::recursive_mutex> a(server->adapter_lock());
    std::lock_guard<std::recursive_mutex> b(lumo->adapter_lock());
    return server->HasEngine(gwid) || lumo->HasEngine(gwid, 1) || lumo->HasEngine(gwid, 2);
  }

  std::string clip_;
  testsupport::TempDir records_;
};

TEST_F(RegistryRoom, VideoIsSubscribedOnceTheGatewayPublishesWhatWasAskedFor) {
  auto gateway = StartGateway("track_video1,track_video2");
  ASSERT_TRUE(Announce(*gateway, "track_video2", false));
  ASSERT_EQ(Events("unpublish", gw_).size(), 1u);
  ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_)), 1);
  auto manager = Server();
  ASSERT_TRUE(manager);
  RemoteImplRegistry& registry = manager->registry();

  for (int32_t index : {2, -2}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(registry.SubscribeStream(gw_, {1, 2}, {0, 1}, false, 2, index), -1);
    EXPECT_EQ(manager->GetGatewayMode(gw_), "unknown");
    EXPECT_FALSE(HasEngine(*manager, gw_));
  }
  ASSERT_EQ(registry.SubscribeStream(gw_, {1, 2}, {0, 1}, false, 2, 0), 0);
  ASSERT_TRUE(HasEngine(*manager, gw_));
  ASSERT_EQ(registry.RtcStart(gw_, {1, 2}), 0);
  const auto joins = Events("join", device_, gw_);
  ASSERT_EQ(joins.size(), 1u);

  // The join's track list holds the published stream only. (The room server's answers are waited
  // for 30 s: on a busy two-core machine under ThreadSanitizer the first took longer than 10 s.)
  ASSERT_TRUE(WaitUntil([&] { return registry.GetPublishedStreamIds(gw_) == Ints{1}; }, 30s));
  EXPECT_EQ(registry.RtcSubscribeVideo(gw_, 2), -3);
  EXPECT_EQ(registry.RtcSubscribeVideo(gw_, 5), -2);
  ASSERT_TRUE(Announce(*gateway, "track_video2", true));
  ASSERT_TRUE(WaitUntil([&] { return registry.GetPublishedStreamIds(gw_).size() == 2; }, 30s));
  EXPECT_EQ(registry.RtcSubscribeVideo(gw_, 2), 0);
  EXPECT_EQ(Subscribes("track_video2").size(), 1u) << "the room server saw no subscribe of the stream";

  // The record goes before the engine: the engine leaves the room, the gateway reads "unknown".
  EXPECT_EQ(registry.DestroyMediaEngine(gw_), 0);
  EXPECT_EQ(manager->GetGatewayMode(gw_), "unknown");
  EXPECT_FALSE(HasEngine(*manager, gw_));
  const std::string sid = joins[0]["sid"];
  EXPECT_EQ(Wait("disconnects", [&](const json& d) { return d["sid"] == sid; }).size(), 1u);
  EXPECT_EQ(registry.RtcSubscribeVideo(gw_, 2), -16);
  EXPECT_EQ(registry.RtcStart(gw_, {1}), -16);
  EXPECT_EQ(registry.DestroyMediaEngine(gw_), -16);
}

size_t CountLines(const apitest::LogRecorder& log, const std::string& part) {
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(RegistryRoom, DestructorLeavesEnginesAloneAndStopsForwardingTheirLines) {
  // Engine lines are forwarded while file logging is on, as KELO_initJson leaves it.
  testsupport::TempDir logs;
  SdkLogger::Instance().SetLogDir(logs.path() + "/");
  SdkLogger::Instance().SetMode(1);
  apitest::LogRecorder log;
  auto manager = std::make_shared<KeloManagerServer>();
  ASSERT_EQ(manager->InitJson(device_.c_str(), DirectConfig()), 1);
  ASSERT_EQ(manager->registry().SubscribeStream(gw_, {0}, {0}, false, 2, 0), 0);
  ASSERT_EQ(manager->registry().RtcStart(gw_, {0}), 0);
  const auto joins = Events("join", device_, gw_);
  ASSERT_EQ(joins.size(), 1u);
  const std::string sid = joins[0]["sid"];
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log, "|MEDIA|") > 0; }, 5s))
      << "the engine's lines reach the application";

  quvix::IMediaEngine* engine = nullptr;
  {
    auto server = std::dynamic_pointer_cast<KeloRemoteImplServer>(manager->registry().adapter(0));
    std::lock_guard<std::recursive_mutex> lock(server->adapter_lock());
    engine = server->FindEngine(gw_);
  }
  ASSERT_NE(engine, nullptr);
  // The adapter goes with the manager; the engine no longer calls it afterwards.
  manager.reset();
  log.Clear();
  std::this_thread::sleep_for(1s);  // on purpose: time for a leave and lines that must not come
  EXPECT_TRUE(Wait(
                  "disconnects", [&](const json& d) { return d["sid"] == sid; }, 1, 500)
                  .empty())
      << "the destructor took the engine out of its room";
  DestroyStrovaEngine(engine);
  EXPECT_EQ(Wait("disconnects", [&](const json& d) { return d["sid"] == sid; }).size(), 1u);
  EXPECT_EQ(CountLines(log, "|MEDIA|"), 0u) << "engine lines still forwarded after the manager went";
  SdkLogger::Instance().SetMode(0);
  SdkLogger::Instance().ReleaseLoggers(true);
}

}  // namespace
}  // namespace serverlive
