// The gateway simulator's message side against real peers. Room signalling: a socket.io member of
// the simulator's room plays the operator and exchanges custom data through the room server. MQTT:
// the library's server-mode manager, initialised against the broker and the service simulator,
// probes, sends control data and gets offsets and reports from the simulator under its gateway id.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "api/process_state.h"
#include "child_process.h"
#include "common/base64.h"
#include "gateway_process.h"
#include "hex_text.h"
#include "kelo_remote.h"
#include "manager/server/kelo_manager_server.h"
#include "session.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "time_scale.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using siotest::json;
using testsupport::WaitUntil;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulator in a room of its own, with its MQTT side on the shared broker.
class SimMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    room_ = siotest::Unique("gwmsg-room");
    gateway_ = siotest::Unique("gwmsg");
    ASSERT_TRUE(gwtest::MakeTestClip(dir_.path() + "/clip.mkv", 2));
    sim_ = std::make_unique<gwtest::GatewayProcess>(
        testsupport::TestbedValue("KELO_ROOM_URL"), room_, gateway_, dir_.path() + "/clip.mkv", dir_.path(),
        std::vector<std::string>{"--mqtt-port", std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT"))});
    ASSERT_TRUE(sim_->WaitJoined());
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_TRUE(sim_->SanitizerReports().empty());
    }
  }
  json Messages() { return sim_->control().Get("/messages"); }
  // Waits until the simulator's list `kind` has an entry that pred accepts.
  bool WaitMessage(const char* kind, const std::function<bool(const json&)>& pred, json* out = nullptr,
                   int timeout_ms = 8000) {
    return WaitUntil(
        [&] {
          const json m = Messages();
          if (!m.contains(kind)) return false;
          for (const auto& e : m[kind]) {
            if (pred(e)) {
              if (out) *out = e;
              return true;
            }
          }
          return false;
        },
        std::chrono::milliseconds(timeout_ms));
  }

  testsupport::TempDir dir_;
  std::string room_, gateway_;
  std::unique_ptr<gwtest::GatewayProcess> sim_;
};

// The operator as a member of the room: what the simulator sends it as custom data.
struct Member {
  siotest::Session session;
  std::mutex mutex;
  std::vector<std::pair<int64_t, json>> received;  // steady ms, message

  bool Join(const std::string& room, const std::string& user) {
    session.sock->on("customData", [this](const std::string&, const sio::message_ptr& data, bool,
                                          sio::message_list&) {
      const json outer = json::parse(data ? data->to_json() : std::string("{}"), nullptr, false);
      const json m =
          outer.is_object() ? json::parse(outer.value("customData", std::string()), nullptr, false) : json();
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace_back(SteadyMs(), m);
    });
    return session.ConnectAndOpen(testsupport::TestbedValue("KELO_ROOM_URL")) && session.Join(room, user);
  }
  void Send(const std::string& gateway, const json& message) {
    auto body = sio::message::create_object();
    body->set("srcUserId", sio::message::create_string(gateway));
    body->set("customData", sio::message::create_string(message.dump()));
    session.sock->emit("customData", {body});
  }
  // The first message received since index `from` whose "report" is `report`.
  bool Wait(int report, std::pair<int64_t, json>* out, size_t from = 0) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          for (size_t i = from; i < received.size(); ++i) {
            if (received[i].second.value("report", -1) == report) {
              *out = received[i];
              return true;
            }
          }
          return false;
        },
        8s);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};

TEST_F(SimMessages, RoomSignallingProbesControlDataReportsAndOffsets) {
  Member op;
  const std::string operator_id = siotest::Unique("op");
  ASSERT_TRUE(op.Join(room_, operator_id));
  sim_->control().Post("/messages/latency", {{"echo_delay_ms", 150}, {"skew_ms", 4000}});

  // A probe comes back whole, after the injected delay.
  const int64_t sent = SteadyMs();
  op.Send(gateway_, {{"type", 2}, {"report", 0}, {"time", sent}, {"index", 0}});
  std::pair<int64_t, json> echo;
  ASSERT_TRUE(op.Wait(0, &echo));
  EXPECT_EQ(echo.second.value("time", int64_t{0}), sent);
  EXPECT_EQ(echo.second.value("index", -1), 0);
  EXPECT_EQ(echo.second.value("type", -1), 2);
  EXPECT_GE(echo.first - sent, 145);
  EXPECT_LE(echo.first - sent, 1500);

  // Control data is kept byte-exact and answered as a type-91 report with the same body.
  const std::string data("\x00\x01\xfe control \xff", 13);
  std::string b64;
  Base64Encode(data, b64);
  size_t before = op.Count();
  op.Send(gateway_, {{"type", 2}, {"report", 90}, {"body", b64}});
  std::pair<int64_t, json> report;
  ASSERT_TRUE(op.Wait(91, &report, before));
  EXPECT_EQ(report.second.value("body", std::string()), b64);
  json control;
  ASSERT_TRUE(WaitMessage(
      "control", [&](const json& e) { return e.value("user", "") == operator_id; }, &control));
  EXPECT_EQ(control.value("hex", ""), Hex(data));
  EXPECT_EQ(control.value("carrier", -1), 1);

  // Reports on request, and an offset from the clock 4000 ms behind.
  before = op.Count();
  sim_->control().Post("/messages/report",
                       {{"user", operator_id}, {"carrier", 1}, {"type", 21}, {"hex", "6869"}});
  ASSERT_TRUE(op.Wait(21, &report, before));
  std::string decoded;
  ASSERT_TRUE(Base64Decode(report.second.value("body", std::string()), decoded));
  EXPECT_EQ(decoded, "hi");
  before = op.Count();
  const json offset_answer = sim_->control().Post(
      "/messages/offset",
      {{"user", operator_id}, {"carrier", 1}, {"index", 0}, {"fields", {{"system", 250}}}});
  EXPECT_TRUE(offset_answer.value("ok", false));
  std::pair<int64_t, json> offset;
  ASSERT_TRUE(op.Wait(1, &offset, before));
  const int64_t lag = offset.first - offset.second.value("time", int64_t{0});
  EXPECT_GE(lag, 4000);
  EXPECT_LE(lag, 4500);
  EXPECT_EQ(offset.second.value("offset", 0), 4000);
  EXPECT_EQ(offset.second.value("system", 0), 250);
}

// The library's server-mode manager on the broker, with the simulator as its gateway.
class SimMessagesMqtt : public SimMessages {
 protected:
  void SetUp() override {
    SimMessages::SetUp();
    device_ = siotest::Unique("op-mqtt");
    const std::string config =
        "{\"device_id\":\"" + device_ +
        "\",\"device_name\":\"console\",\"cloud_mode\":\"private\",\"sdk_mode\":\"server\"," +
        "\"server_ip\":\"127.0.0.1\",\"server_port\":" +
        std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")) +
        ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":8080,\"max_streams\":4," +
        "\"data_transport\":2}";
    ASSERT_EQ(testsupport::InitRegistered(config), 1);
    manager_ = std::dynamic_pointer_cast<KeloManagerServer>(CurrentManager());
    ASSERT_TRUE(manager_);
    // What a connect of stream 0 into window 0 records (the engine is made, not joined).
    manager_->registry().SubscribeStream(gateway_, {0}, {0}, false, 2, 0);
    manager_->RegisterGateway(gateway_);
  }
  void TearDown() override {
    manager_.reset();
    KELO_destroy();
    SimMessages::TearDown();
  }
  std::string device_;
  std::shared_ptr<KeloManagerServer> manager_;
};

struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<int32_t> rtts;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(SimMessagesMqtt, AnnouncementVersionSessionProbesOffsetsControlDataAndReports) {
  // The connect's announcement: the simulator answers with its version tag and a session id.
  manager_->SendPubStream(gateway_, 0);
  json announcement;
  ASSERT_TRUE(WaitMessage(
      "announcements", [&](const json& e) { return e.value("user", "") == device_; }, &announcement));
  EXPECT_EQ(announcement.value("text", ""), "{\"type\":0,\"streams\":[0]}");
  ASSERT_TRUE(WaitUntil([&] { return !manager_->SessionId(0).empty(); }, 8s));
  EXPECT_EQ(manager_->SessionId(0).rfind(gateway_ + "-s0-", 0), 0u);
  json sent;
  ASSERT_TRUE(WaitMessage(
      "sent", [&](const json& e) { return e.value("text", "").find("\"type\":9") != std::string::npos; },
      &sent));
  EXPECT_NE(sent.value("text", "").find("tag_gateway2.3.0_r171"), std::string::npos);

  // A gateway of that version gets its probes by MQTT; the echoes come back 120 ms later.
  sim_->control().Post("/messages/latency", {{"echo_delay_ms", 120}});
  manager_->registry().SetFieldVersion(gateway_, 2, 3, 0, 171);
  Seen seen;
  manager_->all_latency_cb = {
      &seen, [](void* ud, const char* gwid, int32_t conn_fd, int64_t, int64_t, int64_t, int32_t crtt) {
        auto* s = static_cast<Seen*>(ud);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->rtts.push_back(crtt);
        (void)gwid;
        (void)conn_fd;
      }};
  ASSERT_TRUE(WaitMessage("probes", [&](const json& e) { return e.value("carrier", -1) == 2; }));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.rtts.size() >= 2;
      },
      8s));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (int32_t rtt : seen.rtts) {
      EXPECT_GE(rtt, 120);
      // The probe's way through the broker and back adds little on an idle host; a loaded two-core
      // CI machine has added 180 ms to it, a loaded sanitizer run 424 ms.
      EXPECT_LE(rtt, 120 + testsupport::ScaledMs(300));
    }
  }
  const int64_t interval = manager_->latency_window(0).time_interval;
  EXPECT_GE(interval, 120);
  EXPECT_LE(interval, 200);

  // Offsets from a clock 5000 ms behind, every 200 ms over MQTT.
  sim_->control().Post("/messages/latency", {{"skew_ms", 5000},
                                             {"offset_period_ms", 200},
                                             {"offset_carrier", 2},
                                             {"offset_fields", {{"capture", 40}}}});
  ASSERT_TRUE(WaitUntil([&] { return manager_->latency_window(0).offset_loop == 5000; }, 8s));
  const LatencyWindow w = manager_->latency_window(0);
  EXPECT_GE(w.offset_base, 5000);
  EXPECT_LE(w.offset_base, 5050);
  EXPECT_GE(w.offset_avg, 5000);
  EXPECT_LE(w.offset_avg, 5025);
  EXPECT_EQ(w.cap_offset, 40);
  EXPECT_GT(w.sys_offset, 0);  // the wall clock less the gateway's clock
  sim_->control().Post("/messages/latency", {{"offset_period_ms", 0}});

  // Control data by MQTT arrives byte-exact and returns as a report.
  manager_->report_data_cb = {&seen,
                              [](void* ud, const char* sender, const char* body, int32_t length, bool) {
                                static_cast<Seen*>(ud)->Add(std::string("data ") + sender + " " +
                                                            std::string(body, static_cast<size_t>(length)));
                              }};
  manager_->user_report_cb = {&seen, [](void* ud, const char* body, const char* sender, int32_t length) {
                                static_cast<Seen*>(ud)->Add(std::string("user ") + sender + " " +
                                                            std::string(body, static_cast<size_t>(length)));
                              }};
  manager_->UpdatePermission(gateway_, 1);
  const std::string data = "steer:+0.25;";
  EXPECT_EQ(KELO_sendControlData(gateway_.c_str(), data.c_str(), static_cast<int>(data.size()), 1), 1);
  json control;
  ASSERT_TRUE(WaitMessage(
      "control", [&](const json& e) { return e.value("user", "") == device_; }, &control));
  EXPECT_EQ(control.value("hex", ""), Hex(data));
  EXPECT_EQ(control.value("carrier", -1), 2);
  ASSERT_TRUE(WaitUntil([&] { return seen.Has("data " + gateway_ + " " + data); }, 8s));

  // Reports on request.
  sim_->control().Post("/messages/report",
                       {{"user", device_}, {"carrier", 2}, {"type", 21}, {"hex", "6869"}});
  sim_->control().Post("/messages/report",
                       {{"user", device_}, {"carrier", 2}, {"type", 91}, {"hex", "6f6b"}});
  EXPECT_TRUE(WaitUntil(
      [&] { return seen.Has("user " + gateway_ + " hi") && seen.Has("data " + gateway_ + " ok"); }, 8s));
}

// The simulator stopped (SIGSTOP) and continued after the broker dropped its connection: it
// connects and subscribes again, and control data over MQTT reaches it as before. The broker would
// drop the frozen client once one and a half keep-alive periods (30 s) had passed without a packet;
// a stand-in taking the simulator's client id makes it drop the connection at once instead.
TEST_F(SimMessagesMqtt, AStoppedSimulatorReconnectsAndGetsControlDataAgain) {
  manager_->registry().SetFieldVersion(gateway_, 2, 3, 0, 171);
  manager_->UpdatePermission(gateway_, 1);
  // Sends data until the simulator has recorded it (MQTT at quality 0 keeps nothing for a
  // subscriber that is away); true once it arrived by MQTT within the limit.
  auto deliver = [&](const std::string& data, int timeout_ms) {
    json control;
    const bool arrived = WaitUntil(
        [&] {
          EXPECT_EQ(KELO_sendControlData(gateway_.c_str(), data.c_str(), static_cast<int>(data.size()), 1),
                    1);
          return WaitMessage(
              "control",
              [&](const json& e) {
                return e.value("user", "") == device_ && e.value("hex", "") == Hex(data);
              },
              &control, 1000);
        },
        std::chrono::milliseconds(timeout_ms), 0ms);
    return arrived && control.value("carrier", -1) == 2;
  };
  ASSERT_TRUE(deliver("before:1;", 8000));

  testsupport::ChildProcess& sim = sim_->process();
  const size_t lines_before = sim.Lines().size();
  ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
  const std::string client_id = "gwsim-" + gateway_ + "-" + std::to_string(sim.pid());
  {
    testsupport::ChildProcess stand_in({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                        std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")), "-i",
                                        client_id, "-t", "kelo/" + siotest::Unique("stand-in"), "-m", "x"});
    ASSERT_TRUE(stand_in.started());
    stand_in.WaitForLine([](const std::string&) { return false; }, 10s);  // until it ends
    EXPECT_EQ(stand_in.KillAndWait(0), 0);
  }
  std::this_thread::sleep_for(2s);  // on purpose: the simulator stays stopped a while
  ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);

  EXPECT_GE(sim.WaitForText("gateway_sim: mqtt connection lost", 15s, lines_before), 0);
  EXPECT_GE(
      sim.WaitForText("gateway_sim: mqtt reconnected, subscribed to kelo/" + gateway_, 15s, lines_before), 0);
  EXPECT_TRUE(deliver("after:2;", 20000));
}

}  // namespace
