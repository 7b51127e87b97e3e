#pragma once
// The adapters' engines in rooms with the gateway simulator as the gateway: one simulator process
// per room it joins (under the test's gateway id), the engines' own log lines, and what each
// simulator recorded.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_log.h"
#include "gateway_process.h"
#include "room_fixture.h"
#include "strova_api.h"
#include "temp_dir.h"

namespace remotetest {

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// 10 ms of a 440 Hz stereo tone at 48 kHz, the n-th piece.
struct Tone {
  std::vector<int16_t> pcm = std::vector<int16_t>(960);
  AudioFrame Next(int n) {
    for (int i = 0; i < 480; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<int16_t>(5000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
    }
    return AudioFrame{reinterpret_cast<uint8_t*>(pcm.data()), 1920, 2, 48000, n * 10};
  }
};

class GatewayRooms : public RoomTest {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new testsupport::TempDir();
    ASSERT_TRUE(gwtest::MakeTestClip(clip_dir_->File("clip.mkv"), 2));
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }
  void TearDown() override {
    RoomTest::TearDown();
    for (auto& sim : sims_) EXPECT_EQ(sim->SanitizerReports(), Strings());
    sims_.clear();
  }

  // The gateway simulator in `room` under the gateway id, publishing `channels` (comma-separated).
  gwtest::GatewayProcess& Sim(const std::string& room, const std::string& channels) {
    sims_.push_back(std::make_unique<gwtest::GatewayProcess>(
        url_, room, gw_, clip_dir_->File("clip.mkv"), records_.path(),
        std::vector<std::string>{"--channels", channels}));
    EXPECT_TRUE(sims_.back()->WaitJoined()) << room;
    return *sims_.back();
  }
  // Leaves the room as a gateway shutting down does.
  static void Stop(gwtest::GatewayProcess& sim) { sim.process().KillAndWait(SIGTERM); }

  // The simulator's link of the operator in one direction ("pub": what the operator publishes).
  json Link(gwtest::GatewayProcess& sim, const std::string& direction) const {
    const json records = sim.control().Records();
    // A request the simulator did not answer (null) has no link yet.
    if (!records.is_object() || !records.contains("state") || !records["state"].contains("links"))
      return json();
    for (const auto& l : records["state"]["links"])
      if (l["user"] == op_ && l["direction"] == direction) return l;
    return json();
  }
  int ReceivedFrames(gwtest::GatewayProcess& sim, const std::string& track) const {
    const json link = Link(sim, "pub");
    if (!link.is_object() || !link["received"].contains(track)) return 0;
    return link["received"][track]["frames"].get<int>();
  }
  // The media requests of the operator that the simulator answered.
  std::vector<json> Requests(gwtest::GatewayProcess& sim, const std::string& event) const {
    std::vector<json> out;
    const json records = sim.control().Records();
    for (const auto& r : records["requests"])
      if (r["event"] == event && r["user"] == op_) out.push_back(r);
    return out;
  }
  // The channels the operator subscribed at the simulator, sorted, each once however often it was
  // asked for: on a loaded machine an answer that came after the engine's wait is given up, and
  // the engine subscribes the track again.
  Strings Subscribed(gwtest::GatewayProcess& sim, const std::string& event = "subscribe") const {
    Strings out;
    for (const auto& r : Requests(sim, event)) out.push_back(r["track"].value("srcTrackId", ""));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The data-channel messages of the operator that the simulator received.
  std::vector<json> ChannelData(gwtest::GatewayProcess& sim) const {
    const json records = sim.control().Records();
    std::vector<json> out;
    for (const auto& d : records["data"])
      if (d["user"] == op_ && d.value("direction", "") != "out") out.push_back(d);
    return out;
  }
  std::vector<json> SignalData(gwtest::GatewayProcess& sim) const {
    const json records = sim.control().Records();
    std::vector<json> out;
    if (records.contains("signal_data"))
      for (const auto& d : records["signal_data"]) out.push_back(d);
    return out;
  }
  // The room server's events `name` of the operator in one room.
  std::vector<json> OperatorEvents(const std::string& name, const std::string& room) const {
    std::vector<json> out;
    const json records = ctl_->Records();
    for (const auto& e : records["events"])
      if (e["name"] == name && e["userId"] == op_ && e.value("roomId", "") == room) out.push_back(e);
    return out;
  }
  // Sends `ms` of tone through the adapter's external audio, paced in real time.
  static void SendTone(KeloRemoteInterface& adapter, const std::string& gwid, int ms, int* n) {
    Tone tone;
    for (int i = 0; i < ms / 10; ++i, ++*n) {
      adapter.rtcSendExternalAudio(gwid, tone.Next(*n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: real-time pace
    }
  }

  // The observer's lines without the engines' own events (codes 200001 and up).
  Strings RoomLines() const {
    Strings out;
    for (const auto& l : observer_->Lines())
      if (l.rfind("event 2", 0) != 0) out.push_back(l);
    return out;
  }

  // The engines' own log lines (strova's log callback).
  std::vector<std::string> EngineLines(const std::string& needle) const { return engine_log_.Lines(needle); }
  bool WaitEngineLine(const std::string& needle, int timeout_ms = 10000, size_t times = 1) const {
    return engine_log_.Wait(needle, times, timeout_ms);
  }

  static inline testsupport::TempDir* clip_dir_ = nullptr;
  testsupport::TempDir records_;
  std::vector<std::unique_ptr<gwtest::GatewayProcess>> sims_;

 private:
  EngineLog engine_log_;
};

}  // namespace remotetest
