// The server-mode manager's connect, state, disconnect and settings paths with a recording signal
// client and recording adapters: the messages, reports, callbacks and adapter calls each makes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log_site_limit.h"
#include "common/sdk_logger.h"
#include "connect_fixture.h"
#include "daily_log.h"
#include "log_site_clock.h"
#include "manager/shared/event_codes.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/kelo_remote_impl_server.h"
#include "temp_dir.h"

namespace connecttest {
namespace {

constexpr int32_t kRefused = static_cast<int32_t>(0xff100000);

// A small grey I420 picture as the engine hands over a decoded frame.
struct GreyFrame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(16 * 16 * 3 / 2, 128);
  VideoFrame frame{};
  GreyFrame() {
    frame.data = bytes.data();
    frame.width = 16;
    frame.height = 16;
    frame.length = static_cast<int32_t>(bytes.size());
  }
};

std::string Attr(const EventInfo& e, const std::string& key) {
  auto it = e.attrs.find(key);
  return it == e.attrs.end() ? "<none>" : it->second;
}

// The library's lines of one level while it lives (the application's log callback; warnings unless
// told otherwise).
class SdkLines {
 public:
  explicit SdkLines(int level = 2) : level_(level) {
    SdkLogger::Instance().SetLogCallback(this, &SdkLines::OnLine);
  }
  ~SdkLines() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  // How many lines of the level contain text.
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : warnings_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  static void OnLine(void* user, const char* text, int level) {
    auto* self = static_cast<SdkLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (level == self->level_) self->warnings_.emplace_back(text);
  }
  const int level_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(ServerConnect, StatusCountsTheWindows) {
  struct Case {
    std::vector<int32_t> windows;
    const char* status;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, "connecting"},
      {{2, 1, 0, 0, 0, 0, 0, 0}, "connected"},
      {{1, 2, 1, 2, 1, 2, 2, 2}, "ready"},  // every window busy
      {{2}, "ready"},
      {{3, 3, 0, 0}, "ready"},
      {{1, 2, 3, 0}, "connected"},
      {{7, 1, 0, 0}, "connecting"},  // a value outside the table counts nowhere
      {{7, 1, 2, 9}, "ready"},
  };
  for (const Case& c : cases) {
    Init(static_cast<int32_t>(c.windows.size()));
    for (size_t w = 0; w < c.windows.size(); ++w)
      manager_->SetWindowState(static_cast<int32_t>(w), c.windows[w]);
    manager_->UpdateStatus();
    EXPECT_EQ(client_->Statuses(), std::vector<std::string>{c.status}) << ::testing::PrintToString(c.windows);
    Finish();
  }
}

TEST_F(ServerConnect, ConnectRefusalsLeaveEverythingAlone) {
  Init(4);
  struct Case {
    const char* gwid;
    std::vector<int32_t> streams, windows;
  } cases[] = {
      {"", {0, 1}, {0, 1}}, {"gw1", {}, {}},          {"gw1", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 0}},
      {"gw1", {0}, {4}},    {"gw1", {0, 1}, {0, -1}},
  };
  for (const Case& c : cases) {
    const int32_t n = static_cast<int32_t>(c.streams.size());
    EXPECT_EQ(manager_->ConnectPeer(c.gwid, "", n, c.streams.data(), c.windows.data(), -1), kRefused)
        << c.gwid << n;
  }
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(client_->Messages().empty());
  EXPECT_TRUE(client_->Statuses().empty());
  EXPECT_TRUE(TakeStates().empty());
  EXPECT_TRUE(adapter_->Calls().empty());
  EXPECT_EQ(manager_->registry().GetGatewayMode("gw1"), -1);
  for (int32_t w = 0; w < 4; ++w) EXPECT_EQ(manager_->ConnectionStatus(w), 0);
}

TEST_F(ServerConnect, ConnectBindsAnnouncesAndReportsConnecting) {
  Init(4, /*audio_enable=*/true);
  int32_t streams[] = {0, 1};
  int32_t windows[] = {0, 1};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 2, streams, windows, -1), 1);
  manager_->DrainControl();

  const auto messages = client_->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, 6);
  EXPECT_NE(messages[0].text.find("\"permission\":\t1"), std::string::npos) << messages[0].text;
  EXPECT_EQ(messages[1].type, 6);
  EXPECT_NE(messages[1].text.find("\"type\":\t9"), std::string::npos) << messages[1].text;
  EXPECT_NE(messages[1].text.find("\"version\""), std::string::npos);
  EXPECT_EQ(messages[2].type, 14);
  EXPECT_EQ(messages[2].text, "{\"type\":0,\"streams\":[0,1]}");
  for (const auto& m : messages) EXPECT_EQ(m.target, "gw1");
  EXPECT_TRUE(manager_->IsKnownGateway("gw1"));

  const auto states = TakeStates();
  EXPECT_EQ(states, (std::vector<StateCall>{{"gw1", 0, 0, 1, {}}, {"gw1", 1, 1, 1, {}}}));
  EXPECT_TRUE(AllOnCallbackThread(states));
  EXPECT_EQ(client_->Statuses(), std::vector<std::string>{"connecting"});
  EXPECT_EQ(manager_->ConnectionStatus(0), 1);
  EXPECT_EQ(manager_->ConnectionStatus(2), 0);

  const auto events = TakeEvents();
  const auto operation = WithId(events, kEventUserOperation);
  ASSERT_EQ(operation.size(), 2u);  // the connect, then the permission request
  EXPECT_EQ(operation[0].Msg, "user operation connect: gw1 :  streams: 2 [ ");
  EXPECT_EQ(operation[0].Gwid, "gw1");
  EXPECT_EQ(Attr(operation[0], "operation"), "ConnectPeer");
  EXPECT_EQ(Attr(operation[0], "stream_1"), "1");
  EXPECT_EQ(Attr(operation[0], "window_1"), "1");
  ASSERT_EQ(WithId(events, kEventRenderModeIn).size(), 1u);
  EXPECT_EQ(WithId(events, kEventRenderModeIn)[0].Msg, "video render in");

  // The engine work in its order: record and engine, local audio, then the start behind it.
  EXPECT_EQ(adapter_->Calls(), (std::vector<std::string>{"create gw1 0 1", "create_audio gw1", "start gw1",
                                                         "subscribe_audio gw1"}));
  EXPECT_TRUE(lumo_->Calls().empty());
  EXPECT_EQ(manager_->sdk_mode_name(), "server");
}

// strova makes no engine (its factory gives null, as when no thread can be started): with either
// adapter the connect task fails with 0xfd000001 and its line, and nothing touches the missing
// engine then or later.
TEST_F(ServerConnect, AnEngineTheFactoryCannotMakeFailsTheConnectTask) {
  Init(4, /*audio_enable=*/true);
  KeloRemoteInterface::EngineFactories failing;
  failing.server = [](bool, int) -> quvix::IMediaEngine* { return nullptr; };
  failing.lumo = [](bool, int, int) -> quvix::IMediaEngine* { return nullptr; };
  auto server = std::make_shared<KeloRemoteImplServer>();
  auto lumo = std::make_shared<KeloRemoteImplLumo>();
  for (KeloRemoteInterface* adapter :
       {static_cast<KeloRemoteInterface*>(server.get()), static_cast<KeloRemoteInterface*>(lumo.get())}) {
    adapter->SetEngineFactories(failing);
    adapter->SetUserId("op-unit");
    adapter->SetAudioEnable(true, true);
  }
  manager_->registry().ReplaceAdapter(0, server);
  manager_->registry().ReplaceAdapter(1, lumo);
  SdkLines errors(3);
  int32_t streams[] = {0, 1};
  int32_t windows[] = {0, 1};
  ASSERT_EQ(manager_->ConnectPeer("gw-server", "", 2, streams, windows, 0), 1);
  manager_->DrainControl();
  EXPECT_EQ(errors.Count("KeloRemoteImplServer::rtcCreateMediaEngine, engine not created, gwid=gw-server"),
            1u);
  EXPECT_EQ(errors.Count("ConnectPeer, media engine not created, gwid=gw-server, ret=" +
                         std::to_string(static_cast<int32_t>(0xfd000001))),
            1u);
  int32_t other_windows[] = {2, 3};
  ASSERT_EQ(manager_->ConnectPeer("gw-lumo", "", 2, streams, other_windows, 1), 1);
  manager_->DrainControl();
  EXPECT_EQ(errors.Count("KeloRemoteImplLumo::CreateEngine, engine not created, gwid=gw-lumo"),
            4u);  // 0, 1, 100, 200
  EXPECT_EQ(errors.Count("KeloRemoteImplLumo::CreateEngine, engine not created, gwid=op-unit, stream_id=101"),
            1u);
  EXPECT_EQ(errors.Count("ConnectPeer, media engine not created, gwid=gw-lumo"), 1u);
  // The gateways' later operations find no engine and answer so.
  manager_->UpdatePermission("gw-server", 1);
  EXPECT_LT(manager_->SendControlData("gw-server", "x", 1, nullptr), 0);
  EXPECT_EQ(manager_->KeloManagerInterface::DisconnectPeer(nullptr, 0), 1);
  manager_->DrainControl();
  Finish();
}

// A gateway's own messages (envelope 10) reach the manager once a connect has taken the gateway
// on, and still after its disconnect, when late replies come; other senders' are dropped.
TEST_F(ServerConnect, ConnectedGatewaysStayKnownAfterTheirDisconnect) {
  Init(4);
  struct Reports {
    static void OnReport(void* user, const char* first, const char* second, int32_t length) {
      auto* self = static_cast<Reports*>(user);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(std::string(first) + " " + second + " " + std::to_string(length));
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  } reports;
  manager_->user_report_cb = {&reports, &Reports::OnReport};
  const std::string report = "{\"type\":21,\"body\":\"aGVsbG8=\"}";  // "hello"
  auto send_report = [&](const std::string& from) {
    manager_->OnMqttMessageCallBack(report.c_str(), static_cast<int>(report.size()), from.c_str(),
                                    static_cast<int>(from.size()), 10);
    manager_->DrainCallbacks();
    std::lock_guard<std::mutex> lock(reports.mutex);
    std::vector<std::string> out;
    out.swap(reports.seen);
    return out;
  };
  const std::vector<std::string> heard = {"hello gw1 5"};  // body, gateway, length

  EXPECT_TRUE(send_report("gw1").empty());
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, -1), 1);
  manager_->DrainControl();
  EXPECT_EQ(send_report("gw1"), heard);

  ASSERT_EQ(manager_->DisconnectPeer(windows, 1), 1);
  manager_->DrainControl();
  EXPECT_EQ(manager_->registry().GetGatewayMode("gw1"), -1);  // torn down
  EXPECT_TRUE(manager_->IsKnownGateway("gw1"));
  EXPECT_EQ(send_report("gw1"), heard);
  EXPECT_TRUE(send_report("gw9").empty());
  EXPECT_FALSE(manager_->IsKnownGateway("gw9"));
}

TEST_F(ServerConnect, ConnectFreesWindowsOfAnotherGatewayFirst) {
  Init(4);
  Bind("gw2", {5, 6}, {0, 1});
  for (int32_t w : {0, 1}) manager_->SetWindowState(w, 2);
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, -1), 1);
  manager_->DrainControl();
  const auto messages = client_->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].target, "gw2");
  EXPECT_EQ(messages[0].text, "{\"type\":1,\"streams\":[5]}");
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw2", 5, 0, 0, {}}, {"gw1", 1, 0, 1, {}}}));
  EXPECT_EQ(manager_->registry().WindowFindStream(0), (std::pair<std::string, int32_t>{"gw1", 1}));
  // gw2 keeps its engine while window 1 is live; once that one is lost, the next connect's check
  // tears gw2 down.
  EXPECT_EQ(manager_->registry().GetGatewayMode("gw2"), 0);
  manager_->rtcOnPeerConnectionState("gw2", 6, 3);
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, -1), 1);
  manager_->DrainControl();
  EXPECT_EQ(manager_->registry().GetGatewayMode("gw2"), -1);
  EXPECT_EQ(adapter_->Calls("destroy "), std::vector<std::string>{"destroy gw2"});
}

TEST_F(ServerConnect, GatewayJoinAndMediaArrival) {
  Init(4, /*audio_enable=*/true);
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 1), 1);  // the other adapter
  manager_->DrainControl();
  EXPECT_EQ(manager_->sdk_mode_name(), "server2");
  void* handle = reinterpret_cast<void*>(0x10);
  int32_t fds[] = {0};
  manager_->SetWindows(fds, &handle, 1);
  TakeStates();
  client_->Clear();
  lumo_->Clear();

  manager_->rtcOnSignalJoin("gw1");
  manager_->rtcOnSignalJoin("gw1");
  manager_->DrainControl();
  const auto messages = client_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "{\"type\":0,\"streams\":[1]}");
  EXPECT_EQ(lumo_->Calls("publish"), std::vector<std::string>{"publish gw1"});  // once

  // Published stream 2 was never asked for: kept as published, nothing else. A published stream
  // is subscribed and previewed, but its window connects only with its first frame.
  manager_->rtcOnRemoteVideoAdded("gw1", 2);
  manager_->rtcOnRemoteVideoAdded("gw1", 1);
  manager_->rtcOnRemoteVideoAdded("gw1", 1);
  manager_->rtcOnRemoteVideoAdded("gw9", 1);
  manager_->DrainControl();
  EXPECT_EQ(TakeStates(), std::vector<StateCall>{});
  EXPECT_TRUE(client_->Statuses().empty());
  EXPECT_EQ(manager_->ConnectionStatus(0), 1);
  GreyFrame grey;
  for (int i = 0; i < 2; ++i) manager_->rtcOnRemoteVideoFrame("gw1", 1, grey.frame);
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 2, {}}}));
  EXPECT_EQ(client_->Statuses(), std::vector<std::string>{"connected"});
  EXPECT_EQ(lumo_->Calls("preview"), (std::vector<std::string>{"preview gw1 1 16", "preview gw1 1 16"}));
  EXPECT_EQ(lumo_->Calls("render"),
            (std::vector<std::string>{"render gw1 1 0,2,2,0,0", "render gw1 1 0,2,2,0,0"}));
  EXPECT_EQ(lumo_->Calls("subscribe_video").size(), 2u);
  EXPECT_EQ(manager_->registry().GetPublishedStreamIds("gw1"), std::vector<int32_t>{1});

  // The gateway's audio, then a re-connect: what is published is subscribed at once.
  lumo_->Clear();
  manager_->rtcOnRemoteAudioAdded("gw1");
  manager_->DrainControl();
  EXPECT_EQ(lumo_->Calls(), std::vector<std::string>{"subscribe_audio gw1"});
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 1), 1);
  manager_->DrainControl();
  EXPECT_EQ(lumo_->Calls("subscribe_video"), std::vector<std::string>{"subscribe_video gw1 1"});
  manager_->rtcOnRemoveVideoRemoved("gw1", 1);
  EXPECT_TRUE(manager_->registry().GetPublishedStreamIds("gw1").empty());
  EXPECT_EQ(manager_->ConnectionStatus(0), 1);  // the window stays as it is
}

// A window's state is told once per change: a frame that comes along the window's route after its
// disconnect (decoded while the disconnect ran) neither connects the window again nor tells the
// application "connected" a second time.
TEST_F(ServerConnect, AFrameAfterTheDisconnectConnectsNothing) {
  Init(4);
  // Two windows of the gateway: its record stays when window 0 goes.
  int32_t streams[] = {1, 2};
  int32_t windows[] = {0, 1};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 2, streams, windows, 1), 1);
  manager_->DrainControl();
  const FrameRoutePtr route = std::make_shared<const FrameRoute>("gw1", 1, 0, "gw1");
  GreyFrame grey;
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  EXPECT_EQ(TakeStates(),
            (std::vector<StateCall>{{"gw1", 1, 0, 1, {}}, {"gw1", 2, 1, 1, {}}, {"gw1", 1, 0, 2, {}}}));

  ASSERT_EQ(manager_->DisconnectPeer(windows, 1), 1);
  manager_->DrainControl();
  client_->Clear();
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  manager_->DrainControl();
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 0, {}}}));
  EXPECT_EQ(manager_->ConnectionStatus(0), 0);
  EXPECT_TRUE(client_->Statuses().empty());

  // Connected again, the window's first frame connects it again.
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 1), 1);
  manager_->DrainControl();
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 1, {}}, {"gw1", 1, 0, 2, {}}}));
  EXPECT_EQ(manager_->ConnectionStatus(0), 2);
}

// When the engine reports the gateway's connection lost, frames that connection had already received
// may still be decoded. Such a frame does not report the window connected again (the application
// would see it up with no connection under it); the first frame after the engine reports a new
// connection under way does. Each of the engine's losses alike: failed, disconnected, new.
TEST_F(ServerConnect, AFrameOfALostConnectionDoesNotConnectTheWindowAgain) {
  Init(4);
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 1), 1);
  manager_->DrainControl();
  const FrameRoutePtr route = std::make_shared<const FrameRoute>("gw1", 1, 0, "gw1");
  GreyFrame grey;
  manager_->rtcOnPeerConnectionState("gw1", -1, 1);
  manager_->rtcOnPeerConnectionState("gw1", -1, 2);
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 1, {}}, {"gw1", 1, 0, 2, {}}}));
  for (int32_t lost : {5, 3, 0}) {
    SCOPED_TRACE("lost as " + std::to_string(lost));
    manager_->rtcOnPeerConnectionState("gw1", -1, lost);
    manager_->rtcOnRouteVideoFrame(route, grey.frame);
    EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 0, {}}}));
    EXPECT_EQ(manager_->ConnectionStatus(0), 0);
    // The engine makes a new connection: frames still drained from the old one change nothing.
    manager_->rtcOnPeerConnectionState("gw1", -1, 4);
    manager_->rtcOnRouteVideoFrame(route, grey.frame);
    EXPECT_TRUE(TakeStates().empty());
    // The new connection checks its path and brings frames: the window is connected again.
    manager_->rtcOnPeerConnectionState("gw1", -1, 1);
    manager_->rtcOnRouteVideoFrame(route, grey.frame);
    EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 2, {}}}));
    EXPECT_EQ(manager_->ConnectionStatus(0), 2);
  }
  // A window the application connects again after a loss connects with its first frame.
  manager_->rtcOnPeerConnectionState("gw1", -1, 5);
  ASSERT_EQ(manager_->DisconnectPeer(windows, 1), 1);
  manager_->DrainControl();
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 1), 1);
  manager_->DrainControl();
  TakeStates();
  manager_->rtcOnRouteVideoFrame(route, grey.frame);
  EXPECT_EQ(TakeStates(), (std::vector<StateCall>{{"gw1", 1, 0, 2, {}}}));
}

// The connect task renames the mode ("server" / "server2" by adapter) on "control_task" while
// reports on other threads read the name: every read sees one whole name (and TSan no race).
TEST_F(ServerConnect, ModeNameReadableWhileConnectsRenameIt) {
  Init(4);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reporter([&] {
    while (!done.load()) {
      const std::string name = manager_->sdk_mode_name();
      if (name != "server" && name != "server2") bad.fetch_add(1);
    }
  });
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, i % 2), 1);
    manager_->DrainControl();
    EXPECT_EQ(manager_->sdk_mode_name(), i % 2 == 0 ? "server" : "server2");
  }
  done = true;
  reporter.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ServerConnect, PeerStatesMoveConnectedWindowsOnce) {
  Init(8);
  Bind("gw1", {1, 2}, {3, 4});
  for (int32_t w : {3, 4}) {
    manager_->SetWindowState(w, 2);
    manager_->SetSessionId(w, "s-" + std::to_string(w));
  }
  manager_->rtcOnPeerConnectionState("gw1", -1, 5);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Id, 24);
  EXPECT_EQ(events[0].Code, -1);
  EXPECT_EQ(events[0].Msg, "gwid:gw1");
  EXPECT_EQ(events[0].Gwid, "");
  EXPECT_EQ(events[1].Id, kEventIceFailed);
  EXPECT_EQ(events[1].EventName, "ice_failed");
  EXPECT_EQ(events[1].EventLevel, 4);
  EXPECT_EQ(events[1].Gwid, "gw1");
  for (int32_t w : {3, 4}) {
    EXPECT_EQ(manager_->PeerState(w), 5);
    EXPECT_EQ(manager_->ConnectionStatus(w), 0);
  }
  const auto disconnects = client_->Disconnects();
  ASSERT_EQ(disconnects.size(), 2u);
  EXPECT_EQ(disconnects[0].session, "s-3");
  EXPECT_EQ(disconnects[1].room, "gw1");
  EXPECT_EQ(client_->Statuses(), std::vector<std::string>{"ready"});
  const auto states = TakeStates();
  EXPECT_EQ(states, (std::vector<StateCall>{{"gw1", 1, 3, 0, {}}, {"gw1", 2, 4, 0, {}}}));
  EXPECT_TRUE(AllOnCallbackThread(states));

  // The same failure again: events and status only.
  client_->Clear();
  manager_->rtcOnPeerConnectionState("gw1", -1, 5);
  EXPECT_EQ(TakeEvents().size(), 2u);
  EXPECT_TRUE(client_->Disconnects().empty());
  EXPECT_EQ(client_->Statuses(), std::vector<std::string>{"ready"});
  EXPECT_TRUE(TakeStates().empty());
}

TEST_F(ServerConnect, PeerAndSignallingStateEvents) {
  Init(4);
  Bind("gw1", {1}, {2});
  struct Case {
    bool peer;
    int32_t state;
    int32_t state_id, code, named_id, level;
    bool disconnects;
  } cases[] = {
      {true, 0, 19, 0, 106001, 1, true},  {true, 1, 20, 0, 106002, 2, false},
      {true, 2, 21, 0, 106003, 2, false}, {true, 3, 22, 0, 106005, 2, true},
      {true, 4, 23, 0, 106006, 3, false}, {true, 5, 24, -1, 106004, 4, true},
      {true, 9, 0, -1, 0, 1, false},      {false, 1, 3, 0, 106100, 1, false},
      {false, 2, 4, 0, 106101, 2, false}, {false, 3, 5, 0, 106103, 2, false},
      {false, 4, 6, 0, 106104, 3, false}, {false, 5, 7, -1, 106102, 4, false},
      {false, 0, 0, -1, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer ? "peer " : "signalling ") + std::to_string(c.state));
    manager_->SetWindowState(2, 2);
    client_->Clear();
    if (c.peer) {
      manager_->rtcOnPeerConnectionState("gw1", 1, c.state);
    } else {
      manager_->rtcOnMediaEngineState("gw1", 1, c.state);
    }
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Id, c.state_id);
    EXPECT_EQ(events[0].Code, c.code);
    EXPECT_EQ(events[1].Id, c.named_id == 0 ? c.state_id : c.named_id);
    EXPECT_EQ(events[1].EventLevel, c.level);
    EXPECT_EQ(events[1].Gwid, "gw1");
    EXPECT_EQ(events[1].streamId, 1);
    if (c.named_id == 0) {
      const std::string tail =
          std::string(c.peer ? ", unknow PeerConnectionState: " : ", unknow MediaEngineState: ") +
          std::to_string(c.state);
      EXPECT_EQ(events[0].Msg, "gwid:gw1, stream_id:1" + tail);
    } else {
      EXPECT_EQ(events[1].Msg, "gwid:gw1, stream_id:1");
    }
    EXPECT_EQ(c.peer ? manager_->PeerState(2) : manager_->SignalState(2), c.state);
    EXPECT_EQ(manager_->ConnectionStatus(2), c.disconnects ? 0 : 2);
    const std::vector<StateCall> lost = {{"gw1", 1, 2, 0, {}}};
    EXPECT_EQ(TakeStates(), c.disconnects ? lost : std::vector<StateCall>());
    // Peer states publish the status; signalling states publish nothing.
    EXPECT_EQ(client_->Statuses().size(), c.peer ? 1u : 0u);
  }
  // A stream without a window, or a gateway unknown: events only.
  client_->Clear();
  manager_->rtcOnPeerConnectionState("gw1", 7, 5);
  manager_->rtcOnPeerConnectionState("gw9", 0, 5);
  EXPECT_EQ(TakeEvents().size(), 4u);
  EXPECT_TRUE(client_->Statuses().empty());
  EXPECT_TRUE(TakeStates().empty());
}

TEST_F(ServerConnect, DisconnectTellsEachGatewayItsOwnStreams) {
  Init(8);
  Bind("gw1", {1, 3, 4}, {2, 5, 6});
  Bind("gw2", {7}, {0});
  for (int32_t w : {0, 2, 5, 6}) {
    manager_->SetWindowState(w, 2);
    manager_->SetSessionId(w, "s-" + std::to_string(w));
  }
  int32_t fds[] = {2, 0, 5, 7};  // window 7 shows nothing
  ASSERT_EQ(manager_->DisconnectPeer(fds, 4), 1);
  manager_->DrainControl();
  const auto messages = client_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].target, "gw1");
  EXPECT_EQ(messages[0].text, "{\"type\":1,\"streams\":[1,3]}");
  EXPECT_EQ(messages[0].type, 14);
  EXPECT_EQ(messages[1].target, "gw2");
  EXPECT_EQ(messages[1].text, "{\"type\":1,\"streams\":[7]}");

  const auto events = TakeEvents();
  const auto stops = WithId(events, kEventRtcPullStreamStop);
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[0].Msg, "stop pull stream: 2");
  EXPECT_EQ(stops[0].streamId, 2);
  EXPECT_EQ(stops[0].Gwid, "gw1");
  EXPECT_EQ(stops[0].SessionId, "s-2");
  EXPECT_EQ(stops[1].Gwid, "gw2");
  const auto operation = WithId(events, kEventUserOperation);
  ASSERT_EQ(operation.size(), 1u);
  EXPECT_EQ(Attr(operation[0], "connfds"), "[2,0,5,7]");

  EXPECT_EQ(client_->Disconnects().size(), 3u);
  EXPECT_EQ(TakeStates(),
            (std::vector<StateCall>{{"gw1", 1, 2, 0, {}}, {"gw2", 7, 0, 0, {}}, {"gw1", 3, 5, 0, {}}}));
  EXPECT_EQ(client_->Statuses(), std::vector<std::string>{"connected"});  // window 6 still is
  EXPECT_EQ(manager_->SessionId(2), "");
  for (int32_t w : {0, 2, 5}) {
    EXPECT_EQ(manager_->ConnectionStatus(w), 0);
    EXPECT_EQ(manager_->PeerState(w), 3);
  }
  // gw2 had no window left and is torn down; gw1 keeps its engine for window 6, its audio was
  // unsubscribed with each window.
  EXPECT_EQ(manager_->registry().GetGatewayMode("gw2"), -1);
  EXPECT_EQ(manager_->registry().GetWindowFds("gw1"), std::vector<int32_t>{6});
  EXPECT_EQ(adapter_->Calls("destroy "), std::vector<std::string>{"destroy gw2"});
  EXPECT_EQ(adapter_->Calls("unsubscribe_audio gw1").size(), 2u);

  // Refusals touch nothing: a window out of range, a negative count with a list.
  client_->Clear();
  int32_t bad[] = {6, 8};
  EXPECT_EQ(manager_->DisconnectPeer(bad, 2), kRefused);
  EXPECT_EQ(manager_->DisconnectPeer(bad, -1), kRefused);
  const auto refused = WithId(TakeEvents(), kEventUserOperation);
  ASSERT_EQ(refused.size(), 2u);
  for (const EventInfo& e : refused) {
    EXPECT_EQ(e.EventLevel, 4);
    EXPECT_EQ(Attr(e, "error"), "DisconnectPeer error, conn_fds invalid");
  }
  EXPECT_EQ(Attr(refused[1], "connfds"), "[]");
  EXPECT_EQ(manager_->ConnectionStatus(6), 2);
  EXPECT_TRUE(client_->Messages().empty());
  EXPECT_TRUE(client_->Statuses().empty());

  // Every window (a null list): gw1 goes too.
  ASSERT_EQ(manager_->DisconnectPeer(nullptr, 0), 1);
  manager_->DrainControl();
  EXPECT_EQ(client_->Messages().size(), 1u);
  EXPECT_TRUE(manager_->registry().GetGatewayIds().empty());
}

TEST_F(ServerConnect, RenderConfigReadsRotationScaleAndConfigWord) {
  Init(4);
  Bind("gw1", {1}, {1});
  struct Case {
    int32_t rotation, scale, config;
    std::string expected;  // rotation,fillMode,mirrorType,super_resolution,light_level
    const char* rotaion;
    const char* fillmode;
    const char* mirror;
    const char* super_resolution;
  } cases[] = {
      {90, 1, 0x101, "1,1,1,0,1", "90", "fit", "1", "1"},
      {-270, 0, 0x0, "1,2,2,0,0", "90", "full", "0", "<none>"},
      {180, 2, 0x010, "2,1,2,1,0", "180", "fit", "0", "1"},
      {-180, 0, 0x311, "2,2,1,1,3", "180", "full", "1", "1"},
      {270, 1, 0x400, "3,1,2,0,0", "270", "fit", "0", "<none>"},
      {-90, 1, 0x002, "3,1,2,0,0", "270", "fit", "0", "<none>"},
      {0, 1, 0x201, "0,1,1,0,2", "0", "fit", "1", "1"},
      {45, 1, 0x0, "0,1,2,0,0", "<none>", "fit", "0", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + " " + std::to_string(c.config));
    adapter_->Clear();
    int32_t w = 1;
    ASSERT_EQ(manager_->SetRenderConfig(&w, &c.rotation, &c.scale, &c.config, 1), 1);
    EXPECT_EQ(adapter_->Calls("render"), std::vector<std::string>{"render gw1 1 " + c.expected});
    EXPECT_EQ(lumo_->Calls("render").back(), "render gw1 1 " + c.expected);  // both adapters are asked
    const auto events = WithId(TakeEvents(), kEventUserOperation);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventLevel, 2);
    EXPECT_EQ(Attr(events[0], "rotaion"), c.rotaion);
    EXPECT_EQ(Attr(events[0], "fillmode"), c.fillmode);
    EXPECT_EQ(Attr(events[0], "mirror"), c.mirror);
    EXPECT_EQ(Attr(events[0], "superResolution"), c.super_resolution);
    EXPECT_EQ(Attr(events[0], "error"), "<none>");
  }

  // Window 0 has no stream: stored all the same, reported as an error, and the error stays on the
  // call's later windows.
  adapter_->Clear();
  int32_t fds[] = {0, 1};
  int32_t rotations[] = {90, 180};
  int32_t scales[] = {0, 2};
  int32_t configs[] = {0x101, 0};
  ASSERT_EQ(manager_->SetRenderConfig(fds, rotations, scales, configs, 2), 1);
  RenderSettings kept;
  ASSERT_TRUE(manager_->HasRenderConfig(0, &kept));
  EXPECT_EQ(std::vector<int32_t>({kept.rotation, kept.scale, kept.config, kept.reserved1, kept.reserved2}),
            std::vector<int32_t>({1, 2, 1, 0, 1}));
  const auto events = WithId(TakeEvents(), kEventUserOperation);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].EventLevel, 4);
  EXPECT_EQ(Attr(events[0], "error"), "id error");
  EXPECT_EQ(events[1].EventLevel, 4);
  EXPECT_EQ(Attr(events[1], "conn_fd"), "1");
  EXPECT_EQ(Attr(events[1], "fillmode"), "fit");
  EXPECT_EQ(adapter_->Calls("render"), std::vector<std::string>{"render gw1 1 2,1,2,0,0"});

  // The stored entry reaches the window when its video arrives.
  adapter_->Clear();
  Bind("gw2", {3}, {0});
  manager_->rtcOnRemoteVideoAdded("gw2", 3);
  manager_->DrainControl();
  EXPECT_EQ(adapter_->Calls("render"), std::vector<std::string>{"render gw2 3 1,2,1,0,1"});

  int32_t one = 1;
  EXPECT_EQ(manager_->SetRenderConfig(nullptr, &one, &one, &one, 1), static_cast<int32_t>(0xff000001));
  EXPECT_EQ(manager_->SetRenderConfig(&one, &one, &one, &one, 0), static_cast<int32_t>(0xff000001));
  EXPECT_TRUE(WithId(TakeEvents(), kEventUserOperation).empty());
}

TEST_F(ServerConnect, SetWindowsStoresHandlesInRangeOnly) {
  Init(4);
  Bind("gw1", {1, 2}, {1, 2});
  for (int32_t s : {1, 2}) manager_->rtcOnRemoteVideoAdded("gw1", s);
  manager_->DrainControl();
  adapter_->Clear();
  TakeEvents();

  // Out-of-range slots are skipped; the first bound window in range starts its preview.
  int32_t fds[] = {9, -1, 2, 1};
  void* handles[] = {reinterpret_cast<void*>(0x90), reinterpret_cast<void*>(0x91),
                     reinterpret_cast<void*>(0x22), reinterpret_cast<void*>(0x11)};
  manager_->SetWindows(fds, handles, 4);
  EXPECT_EQ(adapter_->Calls("preview"), std::vector<std::string>{"preview gw1 2 34"});
  auto events = WithId(TakeEvents(), kEventUserOperation);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventLevel, 2);
  EXPECT_EQ(events[0].source, "controller");
  EXPECT_EQ(Attr(events[0], "desc"), "setWindows");

  // Too many windows: refused, no preview, nothing stored.
  adapter_->Clear();
  int32_t many[] = {1, 2, 3, 0, 1};
  void* others[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  manager_->SetWindows(many, others, 5);
  EXPECT_TRUE(adapter_->Calls("preview").empty());
  events = WithId(TakeEvents(), kEventUserOperation);
  EXPECT_TRUE(events.empty());

  // Fewer than the slots: the cache error is reported first, then the call goes on.
  manager_->SetWindows(many, others, 0);
  events = WithId(TakeEvents(), kEventUserOperation);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Msg, "set windows cache error");
  EXPECT_EQ(Attr(events[0], "set winodws error"), "cache error");
  EXPECT_EQ(Attr(events[1], "desc"), "setWindows");
  EXPECT_EQ(events[1].EventLevel, 4);

  // The stored handles are what the next arrivals preview into; slot 3 has none, which is warned.
  adapter_->Clear();
  Bind("gw2", {5}, {3});
  SdkLines warnings;
  for (const auto& [g, s] :
       std::vector<std::pair<std::string, int32_t>>{{"gw1", 1}, {"gw1", 2}, {"gw2", 5}}) {
    manager_->rtcOnRemoteVideoAdded(g, s);
  }
  manager_->DrainControl();
  EXPECT_EQ(adapter_->Calls("preview"), (std::vector<std::string>{"preview gw1 1 17", "preview gw1 2 34"}));
  EXPECT_EQ(adapter_->Calls("render").size(), 3u);
  EXPECT_EQ(warnings.Count("window not set"), 1u);
  EXPECT_EQ(warnings.Count("rtcStartRemotePreview, window not set, gwid=gw2, stream_id=5, conn_fd=3"), 1u);
}

TEST_F(ServerConnect, AudioMuteAndExternalDecoder) {
  Init(4);
  Bind("gw1", {1}, {0});
  EXPECT_EQ(manager_->AudioMute("gw1", 1), 1);
  EXPECT_EQ(manager_->AudioMute("gw9", 1), static_cast<int32_t>(0xfffffff0));
  EXPECT_EQ(adapter_->Calls("mute"), std::vector<std::string>{"mute gw1 1"});
  const auto events = WithId(TakeEvents(), kEventUserOperation);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Attr(events[0], "mute"), "1");
  EXPECT_EQ(events[1].EventLevel, 4);
  EXPECT_EQ(Attr(events[1], "error"), "AudioMute, gwid not found or no streams found");
  // The mute is applied again when the gateway's audio is subscribed again.
  adapter_->Clear();
  manager_->rtcOnRemoteAudioAdded("gw1");
  manager_->DrainControl();
  EXPECT_EQ(adapter_->Calls(), (std::vector<std::string>{"subscribe_audio gw1", "mute gw1 1"}));

  EXPECT_EQ(manager_->UseExternalDecoder(true), 1);
  EXPECT_EQ(adapter_->Calls("external_decoder"), std::vector<std::string>{"external_decoder 1"});
  EXPECT_EQ(lumo_->Calls("external_decoder"), std::vector<std::string>{"external_decoder 1"});
  int32_t streams[] = {2};
  int32_t windows[] = {1};
  ASSERT_EQ(manager_->ConnectPeer("gw3", "", 1, streams, windows, 0), 1);
  manager_->DrainControl();
  EXPECT_EQ(adapter_->Calls("create gw3"), std::vector<std::string>{"create gw3 1 1"});
  // Without the operator's audio channel the gateway's join publishes nothing.
  manager_->rtcOnSignalJoin("gw3");
  manager_->DrainControl();
  EXPECT_TRUE(adapter_->Calls("publish").empty());
}

TEST_F(ServerConnect, FieldVersionTags) {
  Init(4);
  Bind("gw1", {1}, {0});
  struct Step {
    const char* tag;
    int32_t check;  // CheckFieldVersion afterwards
  } steps[] = {
      {"tag_gateway2.4.1_r7", 1},
      {"tag_gateway2.4.1", 1},  // partial: only a warning
      {"prod/v2.3.0-r170", 0},
      {"prod/v2.3.0-r171", 1},
      {"xprod/v2.3.0-r170", 1},
      {"tag_gateway2.3.0_r170 ", 1},
      {"tag_gateway2.3.0_r99999999999", 1},  // beyond 32 bits: unchanged
      {"tag_gateway1.9.9_r999", 0},
  };
  for (const Step& s : steps) {
    manager_->UpdateFieldVersion("gw1", s.tag);
    EXPECT_EQ(manager_->registry().CheckFieldVersion("gw1"), s.check) << s.tag;
  }
  // No record: only the warning that says so, never the line of a version taken.
  FlushLogSites();  // every site starts afresh
  {
    SdkLines info(kLogInfo);
    manager_->UpdateFieldVersion("gw9", "tag_gateway2.4.1_r7");
    EXPECT_EQ(info.Count("UpdateFieldVersion gwid=gw9"), 0u);
  }
  EXPECT_EQ(manager_->registry().CheckFieldVersion("gw9"), -1);
}

TEST_F(ServerConnect, TasksRunOnTheirThreadsUnderTheirNames) {
  testsupport::ScopedUnlimitedLogSites unlimited;  // every task's lines, not how often
  testsupport::TempDir dir;
  SdkLogger& logger = SdkLogger::Instance();
  logger.SetLogDir(dir.path() + "/");
  logger.SetMode(3);  // the daily file at debug level: the asynchronous posts' lines
  Init(4, /*audio_enable=*/true);
  int32_t streams[] = {1};
  int32_t windows[] = {0};
  ASSERT_EQ(manager_->ConnectPeer("gw1", "", 1, streams, windows, 0), 1);
  manager_->rtcOnSignalJoin("gw1");
  manager_->rtcOnRemoteVideoAdded("gw1", 1);
  GreyFrame grey;
  manager_->rtcOnRemoteVideoFrame("gw1", 1, grey.frame);
  manager_->rtcOnRemoteAudioAdded("gw1");
  manager_->rtcOnPeerConnectionState("gw1", -1, 5);
  EXPECT_EQ(manager_->AudioMute("gw1", 1), 1);
  ASSERT_EQ(manager_->DisconnectPeer(windows, 1), 1);
  manager_->DrainControl();
  manager_->DrainCallbacks();
  // The manager and its threads go before the log files are read.
  Finish();
  logger.SetMode(0);
  logger.ReleaseLoggers(true);
  const std::vector<std::string> lines = testsupport::DailyLogLines(dir.path());
  const std::string control = "KeloThread ASync [CALL] ", callback = "KeloThread ASync [CALLBACK] ";
  const std::string sync = "KeloThread Sync [CALL] ";
  for (const std::string& text :
       {callback + "KeloManagerServer::ConnectPeer:1607", control + "KeloManagerServer::rtcOnSignalJoin:1070",
        callback + "KeloManagerServer::OnVideoFrameTigger:543",
        control + "KeloManagerServer::rtcOnRemoteVideoAdded:1021",
        control + "KeloManagerServer::rtcOnRemoteAudioAdded:1038",
        callback + "KeloManagerServer::rtcOnPeerConnectionState:1376",
        sync + "KeloManagerServer::AudioMute:83 cost", sync + "KeloManagerServer::DoDisconnectPeer:2283 cost",
        callback + "KeloManagerServer::DoDisconnectPeer:2348",
        control + "KeloManagerServer::CheckDisconnect:1670", sync + "KeloManagerServer::ConnectPeer:"}) {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    EXPECT_GE(n, 1u) << text;
  }
}

// The peer-to-peer rule: separators, parent steps, control characters and "%" of the gateway id
// become "_", so the name stays in the record folder and only the pattern's own placeholders are
// expanded.
TEST(ServerConnectNames, DefaultRecordNameStaysInTheRecordFolder) {
  struct Case {
    const char* gwid;
    const char* name;
  } cases[] = {
      {"gw1", "gw1_video%ST_%DT%T"},
      {"../up", "___up_video%ST_%DT%T"},
      {"a/b\\c", "a_b_c_video%ST_%DT%T"},
      {"..\\..\\x", "______x_video%ST_%DT%T"},
      {"gw.1", "gw.1_video%ST_%DT%T"},
      {"gw\n\x1b[2J\x7f", "gw__[2J__video%ST_%DT%T"},
      {"gw%ST%D%T", "gw_ST_D_T_video%ST_%DT%T"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeloManagerServer::DefaultRecordName(c.gwid), c.name) << c.gwid;
}

}  // namespace
}  // namespace connecttest
