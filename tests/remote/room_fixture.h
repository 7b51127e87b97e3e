#pragma once
// The adapters' engines in rooms of the shared testbed's room server, with a recording observer in
// the manager's place; gateways are played by our socket.io client joining under the gateway id.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/service_defaults.h"
#include "log_capture.h"
#include "recording_observer.h"
#include "remote/kelo_remote_impl_lumo.h"
#include "remote/kelo_remote_impl_server.h"
#include "room_control.h"
#include "session.h"
#include "testbed_env.h"

namespace remotetest {

using siotest::json;
using siotest::RoomControl;
using siotest::Session;
using siotest::Unique;
using Strings = std::vector<std::string>;

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_NE(port, 0) << "the testbed's room server is not running";
    url_ = "http://127.0.0.1:" + std::to_string(port);
    ctl_ = std::make_unique<RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
    gw_ = Unique("gw");
    op_ = Unique("op");
    observer_->server_url = url_;
    for (KeloRemoteInterface* a :
         {static_cast<KeloRemoteInterface*>(&server_), static_cast<KeloRemoteInterface*>(&lumo_)}) {
      a->SetUserId(op_);
      a->SetObserver(observer_);
      a->SetConfig(InitConfig());
      a->SetAudioEnable(true, true);
    }
  }
  void TearDown() override {
    server_.rtcDestroyAll();
    lumo_.rtcDestroyAll();
  }

  // Records of one kind (events, http, disconnects, ...) that match pred, once `count` are there.
  std::vector<json> Wait(const std::string& kind, const std::function<bool(const json&)>& pred,
                         size_t count = 1, int timeout_ms = 10000) const {
    return ctl_->WaitMatching(kind, pred, count, timeout_ms);
  }
  // The events named `name` that user sent (in the room, when given).
  std::vector<json> Events(const std::string& name, const std::string& user, size_t count = 1,
                           const std::string& room = "", int timeout_ms = 10000) const {
    return Wait(
        "events",
        [&](const json& e) {
          return e["name"] == name && e["userId"] == user && (room.empty() || e.value("roomId", "") == room);
        },
        count, timeout_ms);
  }
  std::vector<json> Joins(const std::string& user, size_t count = 1, int timeout_ms = 10000) const {
    return Wait(
        "events", [&](const json& e) { return e["name"] == "join" && e["userId"] == user; }, count,
        timeout_ms);
  }
  // The observer's leave reports (events 17 and user leaves), in order.
  Strings LeaveLines() const {
    Strings out;
    for (const auto& l : observer_->Lines())
      if (l.rfind("event 17", 0) == 0 || l.rfind("userLeaved", 0) == 0) out.push_back(l);
    return out;
  }
  // A gateway member in one of its rooms.
  std::unique_ptr<Session> Gateway(const std::string& room) {
    auto s = std::make_unique<Session>();
    EXPECT_TRUE(s->ConnectAndOpen(url_));
    EXPECT_TRUE(s->Join(room, gw_));
    return s;
  }
  static bool Publish(Session& member, const std::string& track, const std::string& type) {
    auto object = [](const std::vector<std::pair<std::string, std::string>>& fields) {
      auto m = sio::message::create_object();
      for (const auto& f : fields) m->set(f.first, sio::message::create_string(f.second));
      return m;
    };
    auto body = object({{"sdp", "offer"}, {"sessionId", "s-" + track}});
    auto tracks = sio::message::create_array();
    tracks->push(object({{"trackId", track}, {"mediaType", type}, {"streamId", track}}));
    body->set("tracks", tracks);
    return member.Request("publish", {body}, nullptr);
  }

  // Kept until the engines are gone: their threads log until then.
  ScopedProcessLogCapture log_;
  std::string url_, gw_, op_;
  std::unique_ptr<RoomControl> ctl_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  KeloRemoteImplServer server_;
  KeloRemoteImplLumo lumo_;
};

}  // namespace remotetest
