// Public cloud mode: the joins take their signalling addresses (and the Lumo data) from the room
// configuration that a manager on the real signal client asks the service simulator for.
#include <future>
#include <thread>

#include "common/kelo_thread.h"
#include "room_fixture.h"
#include "signal_client_fixture.h"
#include "test_manager.h"
#include "wait_until.h"

namespace remotetest {
namespace {

using testsupport::WaitUntil;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PublicCloud : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    ASSERT_GT(sim_.port(), 0) << "no simulator in the testbed";
    device_ = sctest::UniqueDeviceId("remote");
    ASSERT_TRUE(sim_.ResetFor(device_));
    manager_ = std::make_shared<testsupport::TestManager>();
    manager_->SizeWindows(4, device_);
    ASSERT_EQ(sctest::StartManagedClient(client_, thread_, device_, manager_), 0);
    observer_->manager = manager_.get();
    InitConfig config;
    config.cloud_mode = "public";
    server_.SetConfig(config);
    lumo_.SetConfig(config);
  }
  void TearDown() override {
    stop_rejoins_ = true;
    RoomTest::TearDown();
    rejoins_.reset();
    if (client_) client_->Stop();
    client_.reset();
    sim_.ResetFor(device_);
  }
  void Answer(const std::string& rtc) { ASSERT_TRUE(sim_.ScriptFor(device_, "{\"rtc\":" + rtc + "}")); }
  // Plays the manager's repeated join: ReJoin runs internalJoin again later on its own thread, as
  // a task of its own (queued with the delay even from that thread, so that each join lets the
  // adapter lock go before the next).
  void RepeatJoins(KeloRemoteInterface* adapter) {
    rejoins_ = std::make_unique<KeloThread>("rejoin");
    observer_->on_rejoin = [this, adapter](const std::string& key, int32_t stream, int32_t delay_ms) {
      if (stop_rejoins_ || ++repeated_ > 50) return;
      rejoins_->ASync([adapter, key, stream] { adapter->internalJoin(key, stream); }, int64_t{delay_ms},
                      KELO_TASK_NAME("rejoin"));
    };
  }
  // The base DisconnectPeer ends the running (or next) wait of `adapter` with its interrupt line
  // and no further retry; returns how many retries there were.
  size_t DisconnectEndsRetries(const std::string& adapter, const std::string& rejoin_line) {
    EXPECT_EQ(manager_->KeloManagerInterface::DisconnectPeer(nullptr, 0), 1);
    const std::string interrupt_line = adapter + "::internalJoin, gwid=" + gw_ + " interrupt";
    WaitUntil([&] { return !log_.Matching(interrupt_line).empty(); }, 8s, 100ms);
    EXPECT_EQ(log_.Matching(interrupt_line).size(), 1u);
    const size_t rejoins = observer_->Count(rejoin_line);
    std::this_thread::sleep_for(500ms);  // on purpose: time for a retry that must not come
    EXPECT_EQ(observer_->Count(rejoin_line), rejoins);
    EXPECT_TRUE(Joins(op_, 1, 300).empty());
    return rejoins;
  }
  size_t Requests() const {
    size_t n = 0;
    for (const auto& r : sim_.Records(0, 19))
      if (r.source == device_) ++n;
    return n;
  }

  testsupport::SimControl sim_;
  std::string device_;
  std::shared_ptr<KeloThread> thread_ = std::make_shared<KeloThread>("kelo_globle");
  std::shared_ptr<testsupport::TestManager> manager_;
  std::shared_ptr<KeloSignalClient> client_;
  std::unique_ptr<KeloThread> rejoins_;
  std::atomic<bool> stop_rejoins_{false};
  std::atomic<int> repeated_{0};
};

TEST_F(PublicCloud, AnsweredConfigurationGivesTheJoinItsAddressesAndLumoData) {
  Answer("{\"code\":0,\"signalings\":[\"" + url_ + "\"],\"lumoData\":\"ld-public\"}");
  // The default scheduling host in the manager's text brings the backup address, once per join.
  observer_->server_url = "https://" + DefaultSchedulingServerHost();
  const std::string with_backup = observer_->server_url + ";" + BackupSchedulingServerUrl();
  server_.rtcCreateMediaEngine(gw_, {0}, false, 2);
  lumo_.SetAudioEnable(false, false);
  lumo_.rtcCreateMediaEngine(gw_, {0}, false, 2);
  server_.rtcStart(gw_, {0});
  lumo_.rtcStart(gw_, {0});
  const auto joins = Joins(op_, 3);
  ASSERT_EQ(joins.size(), 3u);
  std::map<std::string, std::string> lumo_data;
  for (const auto& j : joins) lumo_data[j["args"][0]["roomId"]] = j["args"][0].value("lumoData", "");
  EXPECT_EQ(lumo_data, (std::map<std::string, std::string>{
                           {gw_, ""}, {gw_ + "-0", "ld-public"}, {gw_ + "-200", "ld-public"}}));
  // The addresses came from the configuration: no scheduling request for these rooms.
  EXPECT_TRUE(Wait(
                  "http",
                  [&](const json& h) {
                    return h["path"] == "/config" &&
                           h["body"].get<std::string>().find(gw_) != std::string::npos;
                  },
                  1, 300)
                  .empty());
  Strings rooms;
  for (const auto& r : sim_.Records(0, 19))
    if (r.source == device_) rooms.push_back(json::parse(r.msg)["roomID"]);
  std::sort(rooms.begin(), rooms.end());
  EXPECT_EQ(rooms, (Strings{gw_, gw_ + "-0", gw_ + "-200"}));
  EXPECT_EQ(
      log_.Matching("KeloRemoteImplServer::internalJoin gwid=" + gw_ + " signals from rtc config is" + url_)
          .size(),
      1u);
  // The Lumo data holds the user signature: every line shows its first four characters only.
  EXPECT_EQ(log_.Matching("KeloRemoteImplLumo::internalJoin, gwid=" + gw_ + ", rtc_config=ld-p******").size(),
            2u);
  EXPECT_FALSE(log_.Matching("rtc config reply:").empty());
  for (const auto& line : log_.Matching("rtc config reply:")) {
    EXPECT_NE(line.text.find("\"lumoData\":\"ld-p******\""), std::string::npos) << line.text;
  }
  EXPECT_TRUE(log_.Matching("ld-public").empty()) << log_.Matching("ld-public").front().text;

  // Repeated joins: the backup suffix never accumulates.
  server_.rtcStart(gw_, {0});
  const auto backup = log_.Matching("use bak url:");
  ASSERT_EQ(backup.size(), 4u);
  for (const auto& l : backup) {
    EXPECT_EQ(l.text.substr(l.text.find("use bak url:") + 12), with_backup);
  }
  EXPECT_EQ(observer_->server_url, "https://" + DefaultSchedulingServerHost());
}

TEST_F(PublicCloud, ConfigurationWithoutAddressesMeansNoJoin) {
  Answer("{\"code\":0,\"signalings\":[],\"lumoData\":\"x\"}");
  server_.rtcCreateMediaEngine(gw_, {}, false, 2);
  lumo_.SetAudioEnable(false, false);
  lumo_.rtcCreateMediaEngine(gw_, {}, false, 2);
  server_.rtcStart(gw_, {});
  lumo_.rtcStart(gw_, {});
  EXPECT_EQ(log_.Matching("rtc_config can't find signal_urls in public mode, userId:" + op_).size(), 1u);
  EXPECT_EQ(log_.Matching("rtc_config can't find signal_urls in public mode, roomid:" + gw_ + "-200").size(),
            1u);
  EXPECT_TRUE(log_.Matching("internalJoin, roomId=").empty());
  EXPECT_TRUE(Joins(op_, 1, 500).empty());
  EXPECT_TRUE(observer_->Lines("rejoin").empty());
}

// A silent service: each 5 s wait ends in an immediate retry, holding the server adapter's lock
// (that adapter's other operations wait, the other adapter's do not); a disconnect ends it.
TEST_F(PublicCloud, SilentServiceRetriesUntilADisconnectInterrupts) {
  Answer("{\"mode\":\"silent\"}");
  RepeatJoins(&server_);
  server_.rtcCreateMediaEngine(gw_, {}, false, 2);
  lumo_.rtcCreateMediaEngine(gw_, {0}, false, 2);
  const auto start = Clock::now();
  auto join = std::async(std::launch::async, [&] { server_.rtcStart(gw_, {}); });
  ASSERT_TRUE(observer_->WaitPrefix("fetchConfig ")) << "the join never asked for its room's configuration";
  // The Lumo adapter answers at once; the server adapter's mute waits for the join.
  const auto lumo_start = Clock::now();
  lumo_.rtcSubscribeVideo(gw_, 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - lumo_start).count(), 1.0);
  auto mute = std::async(std::launch::async, [&] {
    server_.rtcMuteRemoteAudio(gw_, true);
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  EXPECT_GT(mute.get(), 4.5);
  join.get();
  // The lock is not fair: the repeated join may take it before the mute, so several waits may
  // have passed by now, each with its line and its immediate retry.
  ASSERT_TRUE(observer_->WaitLine("rejoin " + gw_ + " -1 0", 8000));
  const std::string retry_line = "KeloRemoteImplServer::internalJoin, gwid=" + gw_ + " timeout retry";
  EXPECT_GE(log_.Matching(retry_line).size(), 1u);

  // A wait is running (or about to start): the base DisconnectPeer ends it without a retry.
  std::this_thread::sleep_for(1s);  // on purpose: the disconnect tends to come in the middle of a wait
  const size_t rejoins = DisconnectEndsRetries("KeloRemoteImplServer", "rejoin " + gw_ + " -1 0");
  EXPECT_EQ(log_.Matching(retry_line).size(), rejoins);

  // The next start resets the status and joins normally.
  Answer("{\"mode\":\"answer\",\"code\":0,\"signalings\":[\"" + url_ + "\"]}");
  server_.rtcStart(gw_, {});
  EXPECT_EQ(Joins(op_, 1).size(), 1u);
  EXPECT_EQ(observer_->Count("resetConfig " + gw_), 2u);
}

// The Lumo adapter waits for its room's configuration without its lock: a silent service gives the
// room's retry with its key and stream number, and a disconnect ends the retries.
TEST_F(PublicCloud, SilentServiceRetriesALumoRoomWithItsKeyAndStream) {
  Answer("{\"mode\":\"silent\"}");
  RepeatJoins(&lumo_);
  lumo_.SetAudioEnable(false, false);
  lumo_.rtcCreateMediaEngine(gw_, {}, false, 2);  // the data engine only
  auto join = std::async(std::launch::async, [&] { lumo_.rtcStart(gw_, {}); });
  ASSERT_TRUE(observer_->WaitPrefix("fetchConfig ")) << "the join never asked for its room's configuration";
  const auto start = Clock::now();
  EXPECT_EQ(lumo_.rtcMuteRemoteAudio(gw_, true), 0);  // not held up by the wait
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  join.get();
  ASSERT_TRUE(observer_->WaitLine("rejoin " + gw_ + " 200 0", 8000));
  EXPECT_GE(log_.Matching("KeloRemoteImplLumo::internalJoin, gwid=" + gw_ + " timeout retry").size(), 1u);
  EXPECT_EQ(observer_->Lines("fetchConfig").front(), "fetchConfig " + gw_ + "-200");

  DisconnectEndsRetries("KeloRemoteImplLumo", "rejoin " + gw_ + " 200 0");

  // The next start resets the status and joins normally, with the answered addresses and data.
  Answer("{\"mode\":\"answer\",\"code\":0,\"signalings\":[\"" + url_ + "\"],\"lumoData\":\"ld-again\"}");
  lumo_.rtcStart(gw_, {});
  const auto joins = Joins(op_, 1);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["args"][0]["roomId"], gw_ + "-200");
  EXPECT_EQ(joins[0]["args"][0].value("lumoData", ""), "ld-again");
  EXPECT_EQ(observer_->Count("resetConfig " + gw_), 2u);
  EXPECT_EQ(log_.Matching("KeloRemoteImplLumo::internalJoin, roomId=" + gw_ + "-200,userId=" + op_).size(),
            1u);
}

}  // namespace
}  // namespace remotetest
