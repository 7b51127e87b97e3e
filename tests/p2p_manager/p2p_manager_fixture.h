/*
 * Drives the library through its C interface and watches the outcome on two sides. What the
 * library calls back lands in heard_, guarded by its mutex; what the device publishes is read from
 * the simulator's records, cut off at since_. SetUp picks the names and the room server's address
 * that Config and Stream build on, so a test then calls Init, usually starts its streams, connects
 * and waits. The wait helpers poll, because both sides fill while the test runs. Mark moves only
 * the simulator side forward; heard_ keeps its history until a test clears it.
 */
#pragma once
// The library initialised in peer-to-peer mode against the shared testbed (mosquitto, the service
// simulator, the room server), with gateway streams made of strova peer-to-peer engines
// (FakeGateway). The application's callbacks are recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "api/process_state.h"
#include "fake_gateway.h"
#include "kelo_remote.h"
#include "manager/p2p/kelo_manager.h"
#include "sim_control.h"
#include "testbed_env.h"
#include "wait_until.h"

namespace p2pmanagertest {

using json = nlohmann::json;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

// True when the events hold one of that Id (and, when given, that name and message).
inline bool HasEvent(const std::vector<json>& events, int id, const std::string& name = std::string(),
                     const std::string& msg = std::string()) {
  // An empty name or msg matches anything, so HasEvent(events, 25, "", "send:1") looks at Id and
  // message alone. The events are const, so the keys looked up must be present in them.
  for (const json& e : events) {
    if (e["Id"] == id && (name.empty() || e["EventName"] == name) && (msg.empty() || e["Msg"] == msg))
      return true;
  }
  return false;
}

// What the application's callbacks received.
struct Heard {
  // Guards every list below. A test that clears a list has to hold it too.
  std::mutex mutex;
  std::vector<std::string> states;  // "gwid stream slot state"
  struct Frame {
    int width, height;
    int64_t time;
  };
  std::vector<Frame> frames;
  std::vector<std::pair<int64_t, int64_t>> latencies;  // (steady ms, latency)
  std::vector<int> encoded_codecs;
  std::vector<std::string> reports;     // report data: "gwid|body|reliable"
  std::vector<std::string> ai_reports;  // "gwid|body"
  std::vector<std::string> log;

  // Returns a copy so that the caller can loop without the lock while callbacks go on appending.
  // The list must belong to this object, and the caller must not already hold the mutex, which is
  // not recursive.
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

class P2PManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int room_port = testsupport::TestbedPort("KELO_ROOM_PORT");
    ASSERT_NE(room_port, 0) << "the testbed's room server is not running";
    ASSERT_GT(sim_.port(), 0);
    room_port_ = room_port;
    url_ = "http://127.0.0.1:" + std::to_string(room_port);
    RtcSetDefaultTurnRelay("localhost", 9922, "relayuser", "relaysecret77");
    // The count runs across the tests of one process and the pid tells processes apart, so records
    // left in the shared simulator by an earlier test do not match. The third test of process 812
    // gets op-p2p-812-3 and gwp812x3.
    static int serial = 0;
    device_ = "op-p2p-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    gwid_ = "gwp" + std::to_string(getpid()) + "x" + std::to_string(serial);
    // Registered before Init so that lines logged during initialisation are kept as well.
    KELO_registerLogCallback(&heard_, &OnLog);
  }
  void TearDown() override {
    // The library goes down first, while heard_ can still take its last log lines. Some tests have
    // already called KELO_destroy by now, so this may be the second call.
    KELO_destroy();
    KELO_registerLogCallback(nullptr, nullptr);
  }

  // The configuration text with extra members (a JSON object text without braces, or empty).
  std::string Config(const std::string& extra = std::string(), int max_streams = 4) const {
    std::string text = "{\"device_id\":\"" + device_ +
                       "\",\"device_name\":\"p2p console\",\"cloud_mode\":\"private\"," +
                       "\"sdk_mode\":\"p2p\",\"server_ip\":\"127.0.0.1\",\"server_port\":" +
                       std::to_string(testsupport::TestbedPort("KELO_MQTT_PORT")) +
                       ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":" + std::to_string(room_port_) +
                       ",\"max_streams\":" + std::to_string(max_streams);
    // The extra members go last, after a comma added here, so the text must not start or end with
    // one.
    if (!extra.empty()) text += "," + extra;
    return text + "}";
  }

  // Initialises and registers the recording callbacks.
  void Init(const std::string& extra = std::string()) {
    ASSERT_EQ(testsupport::InitRegistered(Config(extra)), 1);
    // Starts since_ at the newest record, leaving out whatever was recorded up to the end of
    // initialisation.
    auto records = sim_.Records();
    since_ = records.empty() ? 0 : records.back().seq;
    KELO_registerOnState(&heard_, &OnState);
    KELO_registerRemoteFrameCallback(&heard_, &OnFrame, 0);
    KELO_registerLatencyCallback(&heard_, &OnLatency);
    KELO_registerRemoteEncodedFrameCallback(&heard_, &OnEncoded);
    KELO_registerReportDataCallback(&heard_, &OnReport);
    // Set on the manager object itself, so a test that destroys and initialises again needs Init
    // to set it anew.
    Manager()->user_report_cb = {&heard_, &OnAiReport};
  }

  std::shared_ptr<KeloManager> Manager() const {
    // Null when no manager is current or it is of another kind; the helpers here use it unchecked,
    // so they need a successful Init first.
    return std::dynamic_pointer_cast<KeloManager>(CurrentManager());
  }
  std::string Slot(int i) const { return device_ + "_" + std::to_string(i); }

  // A gateway stream joined to its room gwid_s as gwid_s.
  std::unique_ptr<FakeGateway> Stream(int stream, int64_t lag_ms = 0) {
    const std::string id = gwid_ + "_" + std::to_string(stream);
    auto gateway = std::make_unique<FakeGateway>(url_, id, id, lag_ms);
    // A failed join is recorded but does not stop the test, and the gateway is returned either
    // way.
    EXPECT_TRUE(WaitUntil([&] { return gateway->joined(); }, 15s)) << id;
    return gateway;
  }

  // Pairs go by position: Connect({2, 3}, {0, 1}) puts stream 2 on slot 0 and stream 3 on slot 1.
  // The count comes from streams, so slots must be at least as long.
  int Connect(const std::vector<int>& streams, const std::vector<int>& slots, const char* record = "") {
    return KELO_connect(gwid_.c_str(), record, static_cast<int>(streams.size()),
                        const_cast<int*>(streams.data()), const_cast<int*>(slots.data()));
  }

  // Searches the whole history, so a state heard before the call passes at once. Clear
  // heard_.states first to wait for a repeat.
  bool WaitState(const std::string& line, int timeout_ms = 20000) {
    return WaitUntil(
        [&] {
          for (const auto& s : heard_.Copy(heard_.states)) {
            if (s == line) return true;
          }
          return false;
        },
        std::chrono::milliseconds(timeout_ms));
  }

  // The reports this device sent to the service since the last Mark(), parsed.
  std::vector<json> Reports() {
    std::vector<json> out;
    for (const auto& r : sim_.Records(since_)) {
      if (r.source != device_ || r.topic != "kelo/server") continue;
      // With exceptions off, text that is not JSON gives a discarded value, which the object check
      // drops.
      json j = json::parse(r.msg, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  void Mark() {
    auto records = sim_.Records();
    since_ = records.empty() ? 0 : records.back().seq;
  }
  // The predicate sees every report since the mark again on each poll, so it must cope with
  // reports of other shapes, for instance by testing contains before indexing.
  bool WaitReport(const std::function<bool(const json&)>& pred, int timeout_ms = 15000) {
    return WaitUntil(
        [&] {
          for (const json& j : Reports()) {
            if (pred(j)) return true;
          }
          return false;
        },
        std::chrono::milliseconds(timeout_ms));
  }
  bool WaitStatus(const std::string& status) {
    return WaitReport([&](const json& j) { return j.value("Status", "") == status; });
  }
  // The events reported so far (a failing event is queued first, so the batch goes out now).
  std::vector<json> FlushedEvents() {
    EventInfo flush;
    // Id 999 marks the end of the batch. Call Mark between two flushes, or the earlier marker ends
    // the second wait before new events arrive.
    flush.Id = 999;
    flush.Code = -1;
    flush.Msg = "test flush";
    Manager()->UpdateEventInfo(flush);
    std::vector<json> out;
    WaitUntil(
        [&] {
          // Each poll reads all reports again; without the clear, events would be counted twice.
          // On a timeout the events seen so far are returned without a failure.
          out.clear();
          bool flushed = false;
          for (const json& j : Reports()) {
            if (!j.contains("EventInfo")) continue;
            for (const json& e : j["EventInfo"]["Events"]) {
              if (e["Id"] == 999) flushed = true;
              out.push_back(e);
            }
          }
          return flushed;
        },
        15s);
    return out;
  }
  // Sends a peer message of the gateway to this device.
  void FromGateway(const json& msg) {
    // The message travels as JSON text inside the envelope's msg string, hence the two dumps.
    sim_.Send(json({{"target", device_}, {"source", gwid_}, {"type", 6}, {"msg", msg.dump()}}).dump());
  }
  std::vector<std::string> LogWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& line : heard_.Copy(heard_.log)) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static void OnLog(void* user, const char* text, int) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->log.push_back(text);
  }
  static void OnState(void* user, const char* gwid, int32_t stream, int32_t slot, int32_t state) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->states.push_back(std::string(gwid) + " " + std::to_string(stream) + " " + std::to_string(slot) + " " +
                        std::to_string(state));
  }
  static void OnFrame(void* user, const char*, int32_t, int32_t, const unsigned char*, int32_t w, int32_t h,
                      int64_t t) {
    auto* heard = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->frames.push_back({w, h, t});
  }
  static void OnLatency(void* user, const char*, int32_t, int64_t latency) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    // The time is read once the lock is held, so a wait for the mutex shows up in the spacing
    // between entries.
    h->latencies.push_back({SteadyMs(), latency});
  }
  static void OnEncoded(void* user, const char*, int32_t, int32_t, const unsigned char*, int32_t,
                        int32_t codec, bool, int64_t) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->encoded_codecs.push_back(codec);
  }
  static void OnReport(void* user, const char* gwid, const char* data, int32_t length, bool reliable) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    // The body is taken by its length and needs no NUL after it; a reliable "hello" becomes
    // "gwp812x3|hello|1".
    h->reports.push_back(std::string(gwid) + "|" + std::string(data, static_cast<size_t>(length)) + "|" +
                         std::to_string(reliable ? 1 : 0));
  }
  // Here the body comes before the gateway id, the reverse of OnReport; both are const char*, so a
  // swap would compile.
  static void OnAiReport(void* user, const char* body, const char* gwid, int32_t length) {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->ai_reports.push_back(std::string(gwid) + "|" + std::string(body, static_cast<size_t>(length)));
  }

  testsupport::SimControl sim_;
  Heard heard_;
  std::string url_;
  int room_port_ = 0;
  std::string device_;
  std::string gwid_;
  int64_t since_ = 0;
};

}  // namespace p2pmanagertest
