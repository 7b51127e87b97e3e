// The engines' reports in peer-to-peer mode: the gateway's video channel starts the preview in
// the slot's window with the default or the stored render settings; a gateway stream that goes
// away disconnects its slot, and one that comes back into its room is invited again; each slot's
// state reaches the application once per change, and a disconnect that overtakes an engine's
// notice leaves the slot down for the application too.
#include <atomic>
#include <thread>

#include "p2p_manager_fixture.h"
#include "rtc/render_sink.h"

namespace p2pmanagertest {
namespace {

TEST_F(P2PManagerTest, VideoChannelStartsThePreviewInTheSlotsWindow) {
  struct Case {
    const char* name;
    bool stored;
    int rotation, fill_mode, mirror_type;  // as the window's sink sees them
  } cases[] = {{"default settings", false, 0, 2, 2}, {"stored settings", true, 90, 1, 1}};
  static int windows[2];
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    void* window = &windows[i];
    rtc::render::ResetSink(window);
    Init();
    int fds[] = {1};
    void* handles[] = {window};
    KELO_setWindows(fds, handles, 1);
    if (c.stored) {
      int rotations[] = {90}, scales[] = {1}, configs[] = {-15};
      ASSERT_EQ(KELO_SetRenderConfig(fds, rotations, scales, configs, 1), 1);
    }
    auto s2 = Stream(2);
    s2->StartMedia(320, 240);
    ASSERT_EQ(Connect({2}, {1}), 1);
    rtc::render::SinkSnapshot sink;
    ASSERT_TRUE(WaitUntil([&] { return rtc::render::GetSink(window, &sink) && sink.frames >= 5; }, 15s));
    EXPECT_FALSE(sink.local);
    EXPECT_EQ(sink.width, 320);
    EXPECT_EQ(sink.param.rotation, c.rotation);
    EXPECT_EQ(sink.param.fill_mode, c.fill_mode);
    EXPECT_EQ(sink.param.mirror_type, c.mirror_type);
    // Later settings reach the channel at once.
    int rotations[] = {-90}, scales[] = {0}, configs[] = {0};
    ASSERT_EQ(KELO_SetRenderConfig(fds, rotations, scales, configs, 1), 1);
    EXPECT_TRUE(
        WaitUntil([&] { return rtc::render::GetSink(window, &sink) && sink.param.rotation == 270; }, 15s));
    EXPECT_EQ(sink.param.fill_mode, 2);
    EXPECT_EQ(sink.param.mirror_type, 2);
    s2->StopMedia();
    KELO_destroy();
  }
  // A window for a slot out of range is refused with an error line, the others are kept.
  Init();
  int fds[] = {0, 9};
  void* handles[] = {&windows[0], &windows[1]};
  KELO_setWindows(fds, handles, 2);
  EXPECT_FALSE(LogWith("SetWindows, conn_fd invalid, conn_fd=9").empty());
}

TEST_F(P2PManagerTest, AGatewayThatGoesDisconnectsItsSlotAndIsInvitedAgainWhenBack) {
  Init();
  auto s2 = Stream(2);
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  FromGateway({{"type", 2}, {"sessionId", "sess-gone"}, {"streamId", 2}});
  ASSERT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-gone";
  }));
  Mark();
  {
    std::lock_guard<std::mutex> lock(heard_.mutex);
    heard_.states.clear();
  }
  s2.reset();  // the gateway stream goes away
  EXPECT_TRUE(WaitState(gwid_ + " 2 0 0", 30000));
  EXPECT_TRUE(WaitUntil([&] { return !LogWith("Module[Status] : Disconnect, gwid=" + gwid_).empty(); }, 15s));
  EXPECT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-gone" &&
           !j["MediaInfo"].contains("ftt");
  }));
  const std::vector<json> events = FlushedEvents();
  EXPECT_TRUE(HasEvent(events, 22) || HasEvent(events, 24));
  EXPECT_TRUE(HasEvent(events, 106005, "ice_disconnect") || HasEvent(events, 106004, "ice_failed"));
  // The binding stays: back in the room, the stream is invited again and reconnects.
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
  auto back = Stream(2);
  EXPECT_TRUE(WaitUntil([&] { return back->invites() == std::vector<std::string>{Slot(0)}; }, 20s));
  EXPECT_TRUE(WaitState(gwid_ + " 2 0 2", 30000));
  EXPECT_TRUE(WaitStatus("connected"));
}

// The application hears each slot's state once per change, whichever of the engine's notices or
// the teardown finds it: a stream that refuses the invite, and one that connects and then goes;
// KELO_destroy afterwards reports nothing for slots that are down already.
TEST_F(P2PManagerTest, EachSlotStateIsReportedOncePerChange) {
  Init();
  auto gone = Stream(2);
  auto refusing = Stream(3);
  refusing->set_accept(false);
  ASSERT_EQ(Connect({2, 3}, {0, 1}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  gone.reset();
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 0", 30000));
  // on purpose: time for the engines' further notices (a connection that went reports
  // disconnected, then failed; a refused invite is tried again)
  std::this_thread::sleep_for(std::chrono::seconds(3));
  KELO_destroy();
  auto states_of = [&](int stream, int slot) {
    const std::string prefix = gwid_ + " " + std::to_string(stream) + " " + std::to_string(slot) + " ";
    std::vector<int> states;
    for (const auto& s : heard_.Copy(heard_.states))
      if (s.rfind(prefix, 0) == 0) states.push_back(std::stoi(s.substr(prefix.size())));
    return states;
  };
  // Slot 0 may have started to connect again after its stream went (the binding stays); slot 1
  // may never have left 0. Either way: no state twice in a row, none before a change from 0,
  // and the last one heard is 0.
  for (const auto& [stream, slot] : {std::make_pair(2, 0), std::make_pair(3, 1)}) {
    const std::vector<int> states = states_of(stream, slot);
    SCOPED_TRACE("slot " + std::to_string(slot) + ": " + ::testing::PrintToString(states));
    if (slot == 0) {
      EXPECT_GE(states.size(), 3u);
    }
    if (states.empty()) continue;
    EXPECT_NE(states.front(), 0);
    EXPECT_EQ(states.back(), 0);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
  }
}

// KELO_disconnect takes a slot down while its engine reports it connected again and again (from
// two threads, as the engine's threads do): whichever comes first, the slot ends down and the last
// state the application heard for it is 0, with nothing but 2 and 0 before. A notice that found the
// slot before the disconnect unbound it must neither report the slot up nor mark it up after the
// disconnect reported it down.
TEST_F(P2PManagerTest, ADisconnectOvertakingAConnectedNoticeLeavesTheSlotDown) {
  Init();
  auto manager = Manager();
  ASSERT_TRUE(manager);
  const std::string sender = gwid_ + "_2";
  const std::string prefix = gwid_ + " 2 0 ";
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Connect({2}, {0}), 1);
    const size_t heard_before = heard_.Copy(heard_.states).size();
    std::atomic<bool> stop{false};
    std::atomic<int> notices{0};
    std::vector<std::thread> engine;
    for (int t = 0; t < 2; ++t) {
      engine.emplace_back([&] {
        while (!stop.load()) {
          manager->onPeerConnectionState(sender.c_str(), kPeerStateConnected, nullptr);
          notices.fetch_add(1);
          std::this_thread::yield();
        }
      });
    }
    // The disconnect comes while the notices run.
    ASSERT_TRUE(WaitUntil([&] { return notices.load() > 20; }, 5s, 1ms));
    int slots[] = {0};
    EXPECT_EQ(KELO_disconnect(slots, 1), 1);
    stop = true;
    for (std::thread& t : engine) t.join();
    ASSERT_TRUE(manager->GetGatewayStreams(gwid_).empty()) << "the slot is still bound";
    std::vector<std::string> heard;
    const auto states = heard_.Copy(heard_.states);
    for (size_t i = heard_before; i < states.size(); ++i)
      if (states[i].rfind(prefix, 0) == 0) heard.push_back(states[i].substr(prefix.size()));
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "0") << ::testing::PrintToString(heard);
    for (const std::string& state : heard)
      EXPECT_TRUE(state == "0" || state == "2") << ::testing::PrintToString(heard);
    EXPECT_EQ(manager->slot_state(0), 0);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace p2pmanagertest
