// Both adapters' engines in rooms of the testbed's room server (private cloud mode): joins, the
// operations the room server records, and what a gateway member's actions make the adapters report.
#include <thread>

#include "engine/EngineRegistry.h"
#include "engine_log.h"
#include "room_fixture.h"
#include "strova_api.h"

namespace remotetest {
namespace {

TEST_F(RoomTest, ServerAdapterJoinsTheGatewaysRoomOnceThroughScheduling) {
  ASSERT_EQ(server_.rtcCreateMediaEngine(gw_, {0}, false, 2), 0);
  quvix::IMediaEngine* engine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(server_.adapter_lock());
    engine = server_.FindEngine(gw_);
  }
  server_.rtcCreateAudioChannel(gw_, false);
  ASSERT_EQ(server_.rtcStart(gw_, {0}), 0);
  const auto joins = Joins(op_);
  ASSERT_EQ(joins.size(), 1u);
  const json& payload = joins[0]["args"][0];
  EXPECT_EQ(payload["roomId"], gw_);
  EXPECT_EQ(payload["userSig"], "NONE_SIG");
  EXPECT_EQ(payload["sdkAppId"], SdkLogger::Instance().app_id());
  EXPECT_EQ(payload["sdkAppId"], 1111);
  const auto config = Wait("http", [&](const json& h) {
    return h["path"] == "/config" && h["body"].get<std::string>().find(gw_) != std::string::npos;
  });
  ASSERT_EQ(config.size(), 1u);
  EXPECT_LT(config[0]["seq"].get<int>(), joins[0]["seq"].get<int>());
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1"));

  // A second create keeps the engine; a second start is answered 1 by the joined engine.
  ASSERT_EQ(server_.rtcCreateMediaEngine(gw_, {0, 1}, true, 3), 0);
  {
    std::lock_guard<std::recursive_mutex> lock(server_.adapter_lock());
    EXPECT_EQ(server_.FindEngine(gw_), engine);
    EXPECT_EQ(server_.GetReceiveMode(gw_), 2);
  }
  server_.rtcStart(gw_, {0});
  // On purpose: time for a join that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Joins(op_, 1).size(), 1u);

  // The join's error-level lines never carry the signature.
  const auto lines = log_.Matching("KeloRemoteImplServer::internalJoin, roomId=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "Module[kelo] : KeloRemoteImplServer::internalJoin, roomId=" + gw_ +
                               ",userId=" + op_ + ", sig=******, signal_url=" + url_ + ",ret=0");
  EXPECT_EQ(lines[1].text.substr(lines[1].text.size() - 6), ",ret=1");
  EXPECT_TRUE(log_.Matching("NONE_SIG").empty());

  // Leaving: the engine's socket leaves the room server.
  const std::string sid = joins[0]["sid"];
  EXPECT_EQ(server_.rtcDestroyMediaEngine(gw_), 0);
  EXPECT_EQ(Wait("disconnects", [&](const json& d) { return d["sid"] == sid; }).size(), 1u);
}

// The rooms strova's engines were asked to join, in the order of the Join calls: each engine writes
// its join parameters on the caller's thread, and strova delivers its lines in the order written.
Strings JoinedRooms(const EngineLog& log, const std::string& user) {
  Strings out;
  for (const auto& l : log.Lines("join param sdkAppId:")) {
    const size_t room = l.find(" roomId:");
    const size_t end = l.find(" userId:" + user + " ", room);
    if (room != std::string::npos && end != std::string::npos)
      out.push_back(l.substr(room + 8, end - room - 8));
  }
  return out;
}

TEST_F(RoomTest, LumoAdapterJoinsStreamAudioAndDataRoomsAndSharesTheAudioUpRoom) {
  EngineLog engine_log;
  const size_t engines_before = strova::EngineRegistry::instance().size();
  ASSERT_EQ(lumo_.rtcCreateMediaEngine(gw_, {0, 1}, false, 2), 0);
  EXPECT_EQ(strova::EngineRegistry::instance().size(), engines_before + 5);
  ASSERT_EQ(lumo_.rtcStart(gw_, {0, 1}), 0);
  const Strings rooms = {gw_ + "-0", gw_ + "-1", op_, gw_, gw_ + "-200"};
  // The adapter joins in this order, and strova's engines were called in it; each engine then
  // reaches the room server on its own thread, so the room server sees them in any order.
  Strings started;
  for (const auto& l : log_.Matching("KeloRemoteImplLumo::internalJoin, roomId=")) started.push_back(l.text);
  ASSERT_EQ(started.size(), 5u);
  for (size_t i = 0; i < rooms.size(); ++i) {
    EXPECT_EQ(started[i], "Module[kelo] : KeloRemoteImplLumo::internalJoin, roomId=" + rooms[i] +
                              ",userId=" + op_ + ", signal_url=" + url_ + ",ret=0");
  }
  EXPECT_TRUE(engine_log.Wait("join param sdkAppId:", rooms.size()));
  EXPECT_EQ(JoinedRooms(engine_log, op_), rooms);
  const auto joins = Joins(op_, 5);
  ASSERT_EQ(joins.size(), 5u);
  Strings joined;
  for (const auto& j : joins) joined.push_back(j["args"][0]["roomId"]);
  std::sort(joined.begin(), joined.end());
  Strings sorted = rooms;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(joined, sorted);

  // A second gateway reuses the audio-up engine, whose room answers the repeated join with 1.
  const std::string gw2 = gw_ + "b";
  ASSERT_EQ(lumo_.rtcCreateMediaEngine(gw2, {2}, false, 2), 0);
  EXPECT_EQ(log_.Matching("create engine, gwid=" + op_).size(), 1u);
  lumo_.rtcStart(gw2, {2});
  EXPECT_EQ(
      log_.Matching("KeloRemoteImplLumo::internalJoin, roomId=" + op_ + ",")
          .back()
          .text.substr(
              log_.Matching("KeloRemoteImplLumo::internalJoin, roomId=" + op_ + ",").back().text.size() - 6),
      ",ret=1");
  ASSERT_EQ(Joins(op_, 8).size(), 8u);

  // Destroying the first gateway leaves the audio-up engine and the publish set.
  lumo_.rtcPublishAudio(gw_);
  EXPECT_EQ(lumo_.rtcDestroyMediaEngine(gw_), 0);
  EXPECT_EQ(lumo_.audio_publish_set(), (std::set<std::string>{gw_}));
  std::set<std::string> left;
  for (const auto& j : joins) {
    const std::string room = j["args"][0]["roomId"];
    const bool gone =
        !Wait(
             "disconnects", [&](const json& d) { return d["sid"] == j["sid"]; }, 1, room == op_ ? 500 : 10000)
             .empty();
    if (gone) left.insert(room);
  }
  EXPECT_EQ(left, (std::set<std::string>{gw_ + "-0", gw_ + "-1", gw_, gw_ + "-200"}));

  // Destroying all makes every socket of the operator leave.
  // Left: the shared audio-up engine and the second gateway's stream, audio-down and data engines.
  EXPECT_EQ(strova::EngineRegistry::instance().size(), engines_before + 4);
  lumo_.rtcDestroyAll();
  EXPECT_EQ(lumo_.engine_info_count(), 0u);
  EXPECT_EQ(strova::EngineRegistry::instance().size(), engines_before);
  const auto all = Joins(op_, 8);
  for (const auto& j : all)
    EXPECT_EQ(Wait("disconnects", [&](const json& d) { return d["sid"] == j["sid"]; }).size(), 1u)
        << j["args"][0]["roomId"];
  const json clients = ctl_->Get("/clients");
  // A socket that has not joined yet lists its user as null.
  for (const auto& c : clients.is_array() ? clients : clients["clients"]) {
    EXPECT_FALSE(c.contains("userId") && c["userId"].is_string() && c["userId"] == op_) << c.dump();
  }
}

// What a gateway member does in the room reaches the observer in gateway terms, on the engine's thread.
TEST_F(RoomTest, GatewayMemberJoinsPublishesAndLeaves) {
  ASSERT_EQ(server_.rtcCreateMediaEngine(gw_, {3}, false, 3), 0);
  ASSERT_EQ(lumo_.rtcCreateMediaEngine(gw_, {3}, false, 3), 0);
  server_.rtcStart(gw_, {3});
  lumo_.rtcStart(gw_, {3});
  ASSERT_EQ(Joins(op_, 5).size(), 5u);
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1", 10000, 5));
  observer_->Clear();

  auto room = Gateway(gw_);  // the server adapter's room, and the Lumo audio-down room
  auto stream_room = Gateway(gw_ + "-3");
  auto data_room = Gateway(gw_ + "-200");
  ASSERT_TRUE(observer_->WaitLine("event 16 userId:" + gw_ + ",bSuccess:1", 10000, 4));
  EXPECT_EQ(observer_->Count("signalJoin " + gw_), 4u);

  ASSERT_TRUE(Publish(*room, "track_video3", "video"));
  ASSERT_TRUE(Publish(*stream_room, "track_video12", "video"));
  ASSERT_TRUE(Publish(*room, "track_audio0", "audio"));
  ASSERT_TRUE(Publish(*data_room, "dummy-audio", "audio"));
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 3"));
  ASSERT_TRUE(observer_->WaitLine("videoAdded " + gw_ + " 2"));
  ASSERT_TRUE(observer_->WaitLine("audioAdded " + gw_, 10000, 2));  // server room and audio-down room
  // The data marker is subscribed on the data engine and never reported as audio.
  // On purpose: time for a report that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(observer_->Count("audioAdded " + gw_), 2u);
  // Every room report arrives on an engine's task-queue thread, never the test's.
  for (const auto& l : observer_->Entries("")) EXPECT_NE(l.thread, std::this_thread::get_id()) << l.text;

  // The gateway leaves its stream room: the event first, then the stream's leave.
  observer_->Clear();
  stream_room.reset();
  ASSERT_TRUE(observer_->WaitLine("userLeaved " + gw_ + " 3"));
  EXPECT_EQ(LeaveLines(), (Strings{"event 17 userId:" + gw_, "userLeaved " + gw_ + " 3"}));
  observer_->Clear();
  room.reset();
  ASSERT_TRUE(observer_->WaitLine("userLeaved " + gw_ + " -1"));
  // On purpose: time for a report that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The server room reports the leave; the Lumo audio-down room only logs it.
  EXPECT_EQ(observer_->Count("event 17 userId:" + gw_), 2u);
  EXPECT_EQ(observer_->Count("userLeaved " + gw_ + " -1"), 1u);
}

TEST_F(RoomTest, RefusedJoinsAskForARetryInThreeSeconds) {
  ctl_->Script({{"acks",
                 {{"join@" + gw_, {{"code", 403}, {"msg", "refused"}}},
                  {"join@" + gw_ + "-200", {{"code", 403}, {"msg", "refused"}}}}}});
  server_.rtcCreateMediaEngine(gw_, {}, false, 2);
  lumo_.SetAudioEnable(false, false);
  lumo_.rtcCreateMediaEngine(gw_, {}, false, 2);
  server_.rtcStart(gw_, {});
  lumo_.rtcStart(gw_, {});
  ASSERT_TRUE(observer_->WaitPrefix("rejoin", 10000, 2));
  Strings rejoins = observer_->Lines("rejoin");
  std::sort(rejoins.begin(), rejoins.end());
  EXPECT_EQ(rejoins, (Strings{"rejoin " + gw_ + " 0 3000", "rejoin " + gw_ + " 200 3000"}));
  ctl_->Script({{"acks", {{"join@" + gw_, nullptr}, {"join@" + gw_ + "-200", nullptr}}}});
}

// An adapter dropped while its engine sits in a room leaves the engine there (only rtcDestroyAll
// takes it out), and the gateway's later moves reach no freed adapter (ASan sees a report to one).
TEST_F(RoomTest, ADroppedAdapterLeavesItsEngineInTheRoomAndHearsNothingMore) {
  auto server = std::make_unique<KeloRemoteImplServer>();
  server->SetUserId(op_);
  server->SetObserver(observer_);
  server->SetConfig(InitConfig());
  server->SetAudioEnable(true, true);
  ASSERT_EQ(server->rtcCreateMediaEngine(gw_, {0}, false, 2), 0);
  ASSERT_EQ(server->rtcStart(gw_, {0}), 0);
  quvix::IMediaEngine* engine = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(server->adapter_lock());
    engine = server->FindEngine(gw_);
  }
  ASSERT_NE(engine, nullptr);
  const auto joins = Joins(op_);
  ASSERT_EQ(joins.size(), 1u);
  const std::string sid = joins[0]["sid"];
  auto member = Gateway(gw_);
  ASSERT_TRUE(observer_->WaitLine("event 16 bSuccess:1"));

  server.reset();
  const size_t heard = observer_->Lines().size();
  // The gateway publishes and leaves after the adapter is gone: the engine hears it, nobody else.
  EXPECT_TRUE(Publish(*member, "track_video0", "video"));
  member.reset();
  // On purpose: time for reports that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(observer_->Lines().size(), heard);
  EXPECT_TRUE(Wait(
                  "disconnects", [&](const json& d) { return d["sid"] == sid; }, 1, 300)
                  .empty());
  DestroyStrovaEngine(engine);
  EXPECT_EQ(Wait("disconnects", [&](const json& d) { return d["sid"] == sid; }).size(), 1u);
}

}  // namespace
}  // namespace remotetest
