// Connecting and disconnecting gateway streams in peer-to-peer mode: the slots' engines invite
// the streams' peers in the streams' rooms, the service hears the status, events and session
// reports, the application the slots' states; unchanged pairs stay, moved streams free only
// their slots; an intruder's invite is refused.
#include "mqtt_watch.h"
#include "p2p_manager_fixture.h"
#include "room_control.h"

#include <algorithm>

namespace p2pmanagertest {
namespace {

TEST_F(P2PManagerTest, ConnectInvitesTheStreamsAndReportsEveryStep) {
  Init();
  siotest::RoomControl rooms(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  auto s2 = Stream(2);
  auto s3 = Stream(3);
  ASSERT_EQ(Connect({2, 3}, {0, 1}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  ASSERT_TRUE(WaitState(gwid_ + " 3 1 2"));
  // Each stream was invited by its slot's user (again, if a slow answer made the slot retry), in its
  // own room.
  auto only_from = [](const std::vector<std::string>& invites, const std::string& user) {
    return !invites.empty() &&
           std::all_of(invites.begin(), invites.end(), [&](const std::string& from) { return from == user; });
  };
  EXPECT_TRUE(only_from(s2->invites(), Slot(0))) << ::testing::PrintToString(s2->invites());
  EXPECT_TRUE(only_from(s3->invites(), Slot(1))) << ::testing::PrintToString(s3->invites());
  const json records = rooms.Records();
  std::map<std::string, std::string> invite_rooms;
  for (const auto& e : records["events"]) {
    if (e["name"] == "invite" && e["userId"].is_string() &&
        (e["userId"] == Slot(0) || e["userId"] == Slot(1))) {
      invite_rooms[e["userId"]] = e["roomId"];
    }
  }
  EXPECT_EQ(invite_rooms[Slot(0)], gwid_ + "_2");
  EXPECT_EQ(invite_rooms[Slot(1)], gwid_ + "_3");
  // The application heard connecting, then connected, for each slot.
  std::vector<std::string> slot0;
  for (const auto& s : heard_.Copy(heard_.states)) {
    if (s.rfind(gwid_ + " 2 0 ", 0) == 0) slot0.push_back(s);
  }
  ASSERT_GE(slot0.size(), 2u);
  EXPECT_EQ(slot0.front(), gwid_ + " 2 0 1");
  EXPECT_EQ(slot0.back(), gwid_ + " 2 0 2");
  EXPECT_TRUE(WaitStatus("connecting"));
  EXPECT_TRUE(WaitStatus("connected"));
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 3}}));

  // The gateway's session update gives the "connected" report of its slot.
  FromGateway({{"type", 2}, {"sessionId", "sess-p2p-2"}, {"streamId", 2}});
  EXPECT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-p2p-2" &&
           j["MediaInfo"].value("RoomId", "") == gwid_ && j["MediaInfo"].value("SdkMode", "") == "p2p";
  }));
  const std::vector<json> events = FlushedEvents();
  EXPECT_TRUE(HasEvent(events, 20));
  EXPECT_TRUE(HasEvent(events, 106002, "ice_connect"));
  EXPECT_TRUE(HasEvent(events, 21));
  EXPECT_TRUE(HasEvent(events, 106003, "ice_success"));
  EXPECT_TRUE(HasEvent(events, 16));
  EXPECT_TRUE(HasEvent(events, 25, "", "send:1"));  // the invite this side sent
  // Candidates are reported with the connection token masked.
  for (const json& e : events) {
    if (e["Id"] != 18) continue;
    const std::string msg = e["Msg"];
    EXPECT_EQ(msg.rfind("candidate:", 0), 0u) << msg;
    const size_t comma = msg.rfind(",useCandidate:");
    ASSERT_NE(comma, std::string::npos) << msg;
    const std::string candidate = msg.substr(10, comma - 10);
    const std::string last = candidate.substr(candidate.find_last_of(' ') + 1);
    EXPECT_TRUE(last == "******" || last.size() < 16) << msg;
  }

  // The same pairs again: no slot is freed; the joined engines invite their peers at once and
  // are connected again.
  Mark();
  ASSERT_EQ(Connect({2, 3}, {0, 1}), 1);
  EXPECT_FALSE(LogWith("in the connection status, please check disconnection first").empty());
  std::vector<json> again = FlushedEvents();
  EXPECT_TRUE(HasEvent(again, 106301, "rtc_pull_stream_success",
                       "connect the stream_id succ, gwid= " + gwid_ + "stream_id: 2"));
  EXPECT_TRUE(HasEvent(again, 106301, "rtc_pull_stream_success",
                       "connect the stream_id succ, gwid= " + gwid_ + "stream_id: 3"));
  EXPECT_FALSE(HasEvent(again, 106203));
  EXPECT_TRUE(LogWith("RealDisconnectPeer, gwid=").empty());
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 3}}));
  EXPECT_TRUE(WaitUntil([&] { return Manager()->slot_state(0) == 2 && Manager()->slot_state(1) == 2; }, 15s));
  heard_.Copy(heard_.states);
  {
    std::lock_guard<std::mutex> lock(heard_.mutex);
    heard_.states.clear();
  }

  // Stream 3 moves to slot 2: only slot 1 is disconnected.
  Mark();
  ASSERT_EQ(Connect({2, 3}, {0, 2}), 1);
  EXPECT_TRUE(WaitState(gwid_ + " 3 1 0"));
  EXPECT_TRUE(WaitState(gwid_ + " 3 2 2"));
  // (Slot 0 invites its peer again, as a repeated pair does, but stays bound.)
  EXPECT_EQ(LogWith("RealDisconnectPeer, gwid=").size(), 1u);
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 3}}));

  // Slot 2 goes: the stop event, the disconnect report of its session, state 0.
  ASSERT_TRUE(WaitUntil([&] { return Manager()->slot_state(2) == 2; }, 15s));
  FromGateway({{"type", 2}, {"sessionId", "sess-p2p-3"}, {"streamId", 3}});
  ASSERT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-p2p-3" &&
           j["MediaInfo"].contains("ftt");
  }));
  Mark();
  int slot2_fd[] = {2};
  ASSERT_EQ(KELO_disconnect(slot2_fd, 1), 1);
  EXPECT_TRUE(WaitState(gwid_ + " 3 2 0"));
  EXPECT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-p2p-3" &&
           !j["MediaInfo"].contains("ftt");
  }));
  EXPECT_TRUE(HasEvent(FlushedEvents(), 106203, "rtc_pull_steam_stop", "stop pull stream: 3"));
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
  // The last slot goes: "ready", the gateway is forgotten. The application last heard 0 from it
  // (reported now, or earlier when its connection went down after the repeated invite: a slot
  // already down reports nothing more).
  Mark();
  int slot0_fd[] = {0};
  ASSERT_EQ(KELO_disconnect(slot0_fd, 1), 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string last;
        for (const auto& s : heard_.Copy(heard_.states))
          if (s.rfind(gwid_ + " 2 0 ", 0) == 0) last = s;
        return last == gwid_ + " 2 0 0";
      },
      15s));
  EXPECT_TRUE(HasEvent(FlushedEvents(), 106203, "rtc_pull_steam_stop", "stop pull stream: 2"));
  EXPECT_TRUE(WaitStatus("ready"));
  EXPECT_TRUE(Manager()->GetGatewayStreams(gwid_).empty());
}

// A connect without streams still takes the gateway on: the sending engine joins the gateway's
// room, the gateway gets its record, and the permission request goes out.
TEST_F(P2PManagerTest, ConnectWithoutStreamsTakesTheGatewayOn) {
  siotest::RoomControl rooms(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  int none[] = {0};
  for (int count : {0, -1}) {
    const std::string gwid = gwid_ + "-n" + std::to_string(-count);
    SCOPED_TRACE(gwid);
    testsupport::MqttWatch watch(testsupport::TestbedPort("KELO_MQTT_PORT"), {"kelo/" + gwid});
    ASSERT_TRUE(watch.ready());
    Init();
    EXPECT_EQ(KELO_connect(gwid.c_str(), "", count, none, none), 1);
    EXPECT_FALSE(rooms
                     .WaitMatching(
                         "events",
                         [&](const json& e) {
                           return e["name"] == "join" && e["userId"] == device_ && e["roomId"] == gwid;
                         },
                         1, 15000)
                     .empty())
        << "the sending engine did not join the gateway's room";
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : watch.Messages()) {
            const json envelope = json::parse(m.payload, nullptr, false);
            if (envelope.is_object() && envelope.value("type", 0) == 6 &&
                envelope.value("msg", "").find("\"permission\":\t1") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        15s))
        << "no permission request";
    EXPECT_TRUE(Manager()->IsKnownGateway(gwid));
    // The gateway's record is there: a second connect finds it.
    EXPECT_EQ(KELO_connect(gwid.c_str(), "", count, none, none), 1);
    EXPECT_FALSE(LogWith("ConnectPeer, gwid :" + gwid + " in the connection status").empty());
    EXPECT_TRUE(Manager()->GetGatewayStreams(gwid).empty());
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(Manager()->slot_state(slot), 0);
    KELO_destroy();
  }
}

// A slot engine that refuses the connection to its peer (here a room engine, which has no peer
// connection): the connect stops with 0xfa000001, its error line, and event 106302 at level 4.
TEST_F(P2PManagerTest, ARefusedPeerConnectionIsReportedAtLevelFour) {
  class Manager : public KeloManager {
   public:
    std::vector<EventInfo> PendingEvents() {
      control_thread().Sync([] { return 0; }, "drain", -1);
      std::lock_guard<std::mutex> lock(event_mutex_);
      return std::vector<EventInfo>(pending_events_.begin(), pending_events_.end());
    }
  };
  auto manager = std::make_shared<Manager>();
  manager->SetEngineFactory([](uint8_t, int) { return CreateStrovaEngine(false, 0); });
  InitConfig config;
  config.sdk_mode = "p2p";
  config.max_streams = 2;
  config.rtc_server_ip = "127.0.0.1";
  config.rtc_server_port = room_port_;
  ASSERT_EQ(manager->InitJson(device_.c_str(), config), 1);
  const int32_t streams[] = {2};
  const int32_t slots[] = {0};
  ASSERT_EQ(manager->ConnectPeer(gwid_, "", 1, streams, slots, -1), 1);  // the slot engine joins its room
  // Joined already: the engine answers the join with 1 and the connection to the peer is asked at once.
  EXPECT_EQ(manager->ConnectPeer(gwid_, "", 1, streams, slots, -1), static_cast<int32_t>(0xfa000001));
  EXPECT_FALSE(LogWith("connect stream_id failed, gwid=" + gwid_ + ", stream_id=2, conn_fd=0").empty());
  std::vector<EventInfo> failed;
  for (const EventInfo& e : manager->PendingEvents())
    if (e.Id == 106302) failed.push_back(e);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].EventName, "rtc_pull_stream_failed");
  EXPECT_EQ(failed[0].EventLevel, 4);
  EXPECT_EQ(failed[0].Msg, "connect the stream_id failed, gwid= " + gwid_ + "stream_id: 2");
  manager->Destroy();
}

TEST_F(P2PManagerTest, BadSlotsAreRefusedAndChangeNothing) {
  Init();
  struct Case {
    std::vector<int> streams, slots;
  } cases[] = {{{2}, {4}}, {{2, 3}, {0, -1}}};
  for (const Case& c : cases) {
    EXPECT_EQ(Connect(c.streams, c.slots), static_cast<int>(0xff000001));
    EXPECT_TRUE(Manager()->GetGatewayStreams(gwid_).empty());
  }
  int bad[] = {1, 7};
  EXPECT_EQ(KELO_disconnect(bad, 2), static_cast<int>(0xff000001));
  EXPECT_FALSE(LogWith("KeloManager::DisconnectPeer window_fd invalid").empty());
}

TEST_F(P2PManagerTest, ASlotEngineRefusesEveryInviteButItsStreamsPeer) {
  Init();
  auto s2 = Stream(2);
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  siotest::RoomControl rooms(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
  // A stranger in the stream's room, and one in the room of an idle slot's would-be stream.
  struct Case {
    std::string room, user, target;
  } cases[] = {{gwid_ + "_2", "intruder" + device_, Slot(0)}};
  for (const Case& c : cases) {
    FakeGateway stranger(url_, c.room, c.user);
    ASSERT_TRUE(WaitUntil([&] { return stranger.joined(); }, 15s));
    ASSERT_EQ(stranger.Invite(c.target), 0);
    EXPECT_TRUE(rooms.WaitRecords(
        [&](const json& r) {
          for (const auto& e : r["client_acks"]) {
            if (e["name"] == "invite" && e["args"].is_array() && e["args"].size() == 1 &&
                e["args"][0] == json({{"code", -1}, {"message", "reject"}})) {
              return true;
            }
          }
          return false;
        },
        10000));
  }
  // The session goes on.
  // on purpose: time for a drop that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Manager()->slot_state(0), 2);
  EXPECT_FALSE(LogWith("onInvite, refused").empty());
}

}  // namespace
}  // namespace p2pmanagertest
