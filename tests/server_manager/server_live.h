#pragma once
// The server-mode manager as an application gets it: KELO_initJson against the testbed's broker
// and service simulator, rooms on the testbed's room server, gateways played by the gateway
// simulator. The test reaches the manager's registry through the library's current manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/process_state.h"
#include "api_test_support.h"
#include "kelo_remote.h"
#include "manager/server/kelo_manager_server.h"
#include "room_control.h"
#include "sim_control.h"
#include "testbed_env.h"

namespace serverlive {

using siotest::json;

inline std::string Unique(const std::string& prefix) {
  static int counter = 0;
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

using testsupport::WaitUntil;

// Whether a recorded room event is `name` from user, in room when given. Events without an
// object argument (a "leave" has none) are placed by the room the server recorded them in.
inline bool EventMatches(const json& e, const std::string& name, const std::string& user,
                         const std::string& room) {
  if (e.value("name", json()) != name || e.value("userId", json()) != user) return false;
  if (room.empty()) return true;
  const json args = e.value("args", json::array());
  if (args.is_array() && !args.empty() && args[0].is_object()) return args[0].value("roomId", "") == room;
  const json recorded = e.value("roomId", json());
  return recorded.is_string() && recorded.get<std::string>() == room;
}

class ServerLive : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = Unique("op-srv");
    gw_ = Unique("gw");
    mqtt_port_ = testsupport::TestbedPort("KELO_MQTT_PORT");
    room_port_ = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_GT(mqtt_port_, 0);
    ASSERT_GT(room_port_, 0);
    room_ = std::make_unique<siotest::RoomControl>(testsupport::TestbedPort("KELO_ROOM_CONTROL_PORT"));
    ASSERT_TRUE(sim_.ResetFor(device_));
  }
  void TearDown() override {
    KELO_destroy();
    sim_.ResetFor(device_);
  }

  // A private-mode configuration with the given RTC host text and port; extra members appended.
  std::string Config(const std::string& mode, const std::string& rtc_host, int rtc_port,
                     const std::string& extra = "") const {
    std::string json = "{\"device_id\":\"" + device_ +
                       "\",\"device_name\":\"test console\",\"cloud_mode\":\"private\"," + "\"sdk_mode\":\"" +
                       mode + "\",\"server_ip\":\"127.0.0.1\",\"server_port\":" + std::to_string(mqtt_port_) +
                       ",\"max_streams\":4,\"mqtt_timeout\":3000";
    if (!rtc_host.empty())
      json += ",\"rtc_server_ip\":\"" + rtc_host + "\",\"rtc_server_port\":" + std::to_string(rtc_port);
    if (!extra.empty()) json += "," + extra;
    return json + "}";
  }
  // The configuration a manager made by the test itself gets (private mode, the room server as
  // its IPv4 host).
  InitConfig DirectConfig() const {
    InitConfig config;
    config.device_id = device_;
    config.rtc_server_ip = "127.0.0.1";
    config.rtc_server_port = room_port_;
    config.max_streams = 2;
    return config;
  }
  static std::shared_ptr<KeloManagerServer> Server() {
    return std::dynamic_pointer_cast<KeloManagerServer>(CurrentManager());
  }
  // Service records (one envelope type, or all with -1) that this device sent.
  std::vector<testsupport::SimRecord> FromDevice(int type, const std::string& source = "") const {
    std::vector<testsupport::SimRecord> out;
    for (const auto& r : sim_.Records(0, type))
      if (r.source == (source.empty() ? device_ : source)) out.push_back(r);
    return out;
  }
  bool SawReady(const std::string& source = "") const {
    for (const auto& r : FromDevice(3, source))
      if (r.msg.find("\"ready\"") != std::string::npos) return true;
    return false;
  }
  // Room server records of one kind that match pred, once `count` are there.
  std::vector<json> Wait(const std::string& kind, const std::function<bool(const json&)>& pred,
                         size_t count = 1, int timeout_ms = 10000) const {
    return room_->WaitMatching(kind, pred, count, timeout_ms);
  }
  // The room server's events `name` from user, in room when given.
  std::vector<json> Events(const std::string& name, const std::string& user, const std::string& room = "",
                           size_t count = 1, int timeout_ms = 10000) const {
    return Wait(
        "events", [&](const json& e) { return EventMatches(e, name, user, room); }, count, timeout_ms);
  }
  // This device's subscribes of a channel as the room server received them.
  std::vector<json> Subscribes(const std::string& channel) const {
    return Wait("events", [&](const json& e) {
      return e["name"] == "subscribe" && e["userId"] == device_ &&
             e.dump().find(channel) != std::string::npos;
    });
  }
  // The "/config" requests whose body names the room.
  std::vector<json> ConfigRequests(const std::string& room, int timeout_ms = 10000) const {
    return Wait(
        "http",
        [&](const json& h) {
          return h["path"] == "/config" && h["body"].get<std::string>().find(room) != std::string::npos;
        },
        1, timeout_ms);
  }

  testsupport::SimControl sim_;
  std::unique_ptr<siotest::RoomControl> room_;
  std::string device_, gw_;
  int mqtt_port_ = 0;
  int room_port_ = 0;
};

}  // namespace serverlive
