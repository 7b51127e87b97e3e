// Connecting and disconnecting through the exports of a library initialised in server mode, with
// the testbed's broker, service simulator and room server, and the gateway simulator as the
// gateway: what the gateway gets over MQTT (a broker watcher on its topic), what the service
// records, what the room server sees, and the application's state callbacks.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "log_site_clock.h"
#include "registered_init.h"
#include "frame_format_probe.h"
#include "gateway_process.h"
#include "heap_usage.h"
#include "log_text.h"
#include "mqtt_watch.h"
#include "rtc/device_info.h"
#include "rtc/render_sink.h"
#include "sanitizer.h"
#include "server_live.h"
#include "session.h"
#include "strova_api.h"
#include "strova_registry_probe.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using serverlive::json;
using testsupport::SimRecord;
using testsupport::WaitUntil;

struct StateCall {
  std::string gwid;
  int stream_id, conn_fd, state;
  std::thread::id thread;
  int64_t wall_ms = 0;  // when it came (the gateway's records carry wall-clock times too)
  bool operator==(const StateCall& o) const {
    return gwid == o.gwid && stream_id == o.stream_id && conn_fd == o.conn_fd && state == o.state;
  }
};

class ServerConnectLive : public serverlive::ServerLive {
 protected:
  void Init(const std::string& extra = "") {
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_, extra)), 1);
    KELO_registerOnState(this, &ServerConnectLive::OnState);
    callback_thread_ =
        Server()->callback_thread().Sync([] { return std::this_thread::get_id(); }, "id", std::thread::id());
  }
  // The gateway simulator joined to gwid's room as the gateway, publishing channels.
  std::unique_ptr<gwtest::GatewayProcess> StartGateway(const std::string& gwid, const std::string& channels) {
    if (clip_.empty()) {
      clip_ = dir_.path() + "/clip.mkv";
      EXPECT_TRUE(gwtest::MakeTestClip(clip_, 4));
    }
    auto gateway = std::make_unique<gwtest::GatewayProcess>("http://127.0.0.1:" + std::to_string(room_port_),
                                                            gwid, gwid, clip_, dir_.path(),
                                                            std::vector<std::string>{"--channels", channels});
    EXPECT_TRUE(gateway->WaitJoined());
    return gateway;
  }
  // The room server's events `name` from user in room (leaves carry no arguments: matched by the
  // room the server keeps for the socket).
  std::vector<json> RoomEvents(const std::string& name, const std::string& user, const std::string& room,
                               size_t count = 1, int timeout_ms = 10000) const {
    return Wait(
        "events",
        [&](const json& e) {
          return e["name"] == name && e["userId"] == user && e["roomId"].is_string() && e["roomId"] == room;
        },
        count, timeout_ms);
  }
  std::vector<StateCall> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  size_t CountStates(const StateCall& call) {
    size_t n = 0;
    for (const StateCall& c : States()) n += c == call ? 1 : 0;
    return n;
  }
  // The state calls so far as "stream:state@wall ms" in order.
  std::string StateText() {
    std::string out;
    for (const StateCall& c : States())
      out +=
          std::to_string(c.stream_id) + ":" + std::to_string(c.state) + "@" + std::to_string(c.wall_ms) + " ";
    return out;
  }
  bool WaitState(const StateCall& call, size_t times = 1) {
    return WaitUntil([&] { return CountStates(call) >= times; }, 15s);
  }
  bool AllOnCallbackThread() {
    for (const StateCall& c : States())
      if (c.thread != callback_thread_) return false;
    return true;
  }
  // The envelope text of every message on topic so far, with its "type".
  static std::vector<std::pair<int, std::string>> Envelopes(const testsupport::MqttWatch& watch,
                                                            const std::string& topic) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& m : watch.Messages()) {
      if (m.topic != topic) continue;
      json envelope = json::parse(m.payload, nullptr, false);
      if (envelope.is_discarded()) continue;
      out.emplace_back(envelope.value("type", 0), envelope.value("msg", ""));
    }
    return out;
  }
  static bool WaitEnvelope(const testsupport::MqttWatch& watch, const std::string& topic, int type,
                           const std::function<bool(const std::string&)>& pred) {
    return WaitUntil(
        [&] {
          for (const auto& [t, msg] : Envelopes(watch, topic))
            if (t == type && pred(msg)) return true;
          return false;
        },
        15s);
  }
  // Service records from this device of envelope type whose text holds every piece.
  std::vector<SimRecord> Reports(int type, const std::vector<std::string>& pieces) const {
    std::vector<SimRecord> out;
    for (const SimRecord& r : FromDevice(type)) {
      bool all = true;
      for (const std::string& p : pieces) all = all && r.msg.find(p) != std::string::npos;
      if (all) out.push_back(r);
    }
    return out;
  }
  bool WaitReport(int type, const std::vector<std::string>& pieces, size_t count = 1) const {
    return WaitUntil([&] { return Reports(type, pieces).size() >= count; }, 20s);
  }
  // The events this device reported after record seq, in the order it numbered them.
  std::vector<json> EventsSince(int64_t seq) const {
    std::vector<json> events;
    for (const SimRecord& r : sim_.Records(seq, 9)) {
      if (r.source != device_) continue;
      json report = json::parse(r.msg, nullptr, false);
      if (report.is_discarded() || !report.contains("EventInfo")) continue;
      for (const json& e : report["EventInfo"].value("Events", json::array())) events.push_back(e);
    }
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a.value("Seq", 0) < b.value("Seq", 0); });
    return events;
  }
  // Whether gwid's connection was reported lost: a state event (24 with Code -1, or 22) followed
  // by its named event (106004 "ice_failed" at level 4, or 106005 "ice_disconnect").
  static bool HasLossEventPair(const std::vector<json>& events, const std::string& gwid) {
    for (size_t i = 0; i < events.size(); ++i) {
      const json& state = events[i];
      if (state.value("Msg", "") != "gwid:" + gwid) continue;
      const int id = state.value("Id", 0);
      const bool failed = id == 24 && state.value("Code", 0) == -1;
      if (!failed && id != 22) continue;
      for (size_t k = i + 1; k < events.size(); ++k) {
        const json& named = events[k];
        if (named.value("Gwid", "") != gwid) continue;
        if (failed && named.value("Id", 0) == 106004 && named.value("EventName", "") == "ice_failed" &&
            named.value("EventLevel", "") == "Error")
          return true;
        if (!failed && named.value("Id", 0) == 106005 && named.value("EventName", "") == "ice_disconnect")
          return true;
      }
    }
    return false;
  }
  std::string LastStatus() const {
    const auto reports = FromDevice(3);
    if (reports.empty()) return "";
    json status = json::parse(reports.back().msg, nullptr, false);
    return status.is_discarded() ? "" : status.value("Status", "");
  }
  // A type-9 peer message in the gateway's name: its version tag.
  void SendVersion(const std::string& tag) {
    ASSERT_TRUE(sim_.Send(
        json{{"target", device_}, {"source", gw_}, {"type", 6}, {"msg", json{{"type", 9}, {"version", tag}}}}
            .dump()));
  }
  // A type-2 peer message in the gateway's name: the session of one of its streams.
  void SendSession(const std::string& gwid, const std::string& session, int stream_id) {
    ASSERT_TRUE(sim_.Send(json{{"target", device_},
                               {"source", gwid},
                               {"type", 6},
                               {"msg", json{{"type", 2}, {"sessionId", session}, {"streamId", stream_id}}}}
                              .dump()));
  }

  static void OnState(void* user, const char* gwid, int stream_id, int conn_fd, int state) {
    auto* self = static_cast<ServerConnectLive*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    self->states_.push_back({gwid, stream_id, conn_fd, state, std::this_thread::get_id(), now_ms});
  }

  testsupport::TempDir dir_;
  std::string clip_;
  std::thread::id callback_thread_;
  std::mutex mutex_;
  std::vector<StateCall> states_;
};

TEST_F(ServerConnectLive, ConnectJoinsConnectsAndDisconnectFreesEverything) {
  testsupport::MqttWatch watch(mqtt_port_, {"kelo/" + gw_});
  ASSERT_TRUE(watch.ready());
  Init("\"audio_enable\":1,\"file_path\":\"" + dir_.path() + "/rec\"");
  auto gateway = StartGateway(gw_, "track_video0,track_audio0");

  int streams[] = {0, 1};
  int windows[] = {0, 1};
  ASSERT_EQ(KELO_connect(gw_.c_str(), nullptr, 2, streams, windows), 1);
  const std::string topic = "kelo/" + gw_;
  EXPECT_TRUE(WaitEnvelope(watch, topic, 14,
                           [](const std::string& m) { return m == "{\"type\":0,\"streams\":[0,1]}"; }));
  EXPECT_TRUE(WaitEnvelope(watch, topic, 6, [](const std::string& m) {
    json j = json::parse(m, nullptr, false);
    return !j.is_discarded() && j.value("type", 0) == 9 && j.contains("version");
  }));
  EXPECT_TRUE(WaitEnvelope(watch, topic, 6, [](const std::string& m) {
    json j = json::parse(m, nullptr, false);
    return !j.is_discarded() && j.value("type", 0) == 5 && j.value("permission", 0) == 1;
  }));
  EXPECT_TRUE(WaitState({gw_, 0, 0, 1, {}}));
  EXPECT_TRUE(WaitState({gw_, 1, 1, 1, {}}));
  EXPECT_TRUE(WaitReport(3, {"\"connecting\""}));
  EXPECT_FALSE(RoomEvents("join", device_, gw_).empty());
  // The gateway published its video before the connect: subscribed at once, the window connects once.
  EXPECT_FALSE(Wait("events", [&](const json& e) {
                 return e["name"] == "subscribe" && e["userId"] == device_ &&
                        e["args"].dump().find("track_video0") != std::string::npos;
               }).empty());
  EXPECT_TRUE(WaitState({gw_, 0, 0, 2, {}}));
  EXPECT_TRUE(WaitReport(3, {"\"connected\""}));
  // The operator's audio goes to the gateway once it has joined.
  EXPECT_FALSE(Wait("events", [&](const json& e) {
                 return e["name"] == "publish" && e["userId"] == device_ &&
                        e["args"].dump().find("track_audio0") != std::string::npos;
               }).empty());
  EXPECT_TRUE(WaitReport(9, {"108000", "stream_0", "window_0"}));

  // The gateway's version message: either tag form is recorded, a partial one changes nothing.
  SendVersion("tag_gateway2.4.1_r7");
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 1; }, 10s));
  SendVersion("prod/v2.3.0-r170");
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 0; }, 10s));
  SendVersion("tag_gateway2.4.1");
  SendVersion("prod/v2.3.0-r171");
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 1; }, 10s));

  SendSession(gw_, "sess-a0", 0);
  SendSession(gw_, "sess-a1", 1);
  ASSERT_TRUE(WaitUntil([&] { return Server() && Server()->SessionId(1) == "sess-a1"; }, 10s));

  // Refusals touch nothing.
  int bad[] = {4};
  EXPECT_EQ(KELO_disconnect(bad, 1), static_cast<int>(0xff100000));
  EXPECT_EQ(KELO_disconnect(windows, -1), static_cast<int>(0xff100000));
  EXPECT_EQ(Server()->ConnectionStatus(0), 2);

  ASSERT_EQ(KELO_disconnect(windows, 2), 1);
  EXPECT_TRUE(WaitEnvelope(watch, topic, 14,
                           [](const std::string& m) { return m == "{\"type\":1,\"streams\":[0,1]}"; }));
  EXPECT_TRUE(WaitState({gw_, 0, 0, 0, {}}));
  EXPECT_TRUE(WaitState({gw_, 1, 1, 0, {}}));
  EXPECT_TRUE(WaitReport(9, {"stop pull stream: 0"}));
  EXPECT_TRUE(WaitReport(9, {"stop pull stream: 1"}));
  EXPECT_TRUE(WaitReport(9, {"MediaInfo", "\"sess-a0\"", "\"Type\":\t1"}));
  EXPECT_TRUE(WaitReport(9, {"MediaInfo", "\"sess-a1\"", "\"Type\":\t1"}));
  EXPECT_EQ(LastStatus(), "ready");
  EXPECT_FALSE(RoomEvents("leave", device_, gw_, 1, 30000).empty());
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().GetGatewayIds().empty(); }, 10s));

  EXPECT_EQ(CountStates({gw_, 0, 0, 2, {}}), 1u);
  EXPECT_EQ(CountStates({gw_, 0, 0, 0, {}}), 1u);
  EXPECT_TRUE(AllOnCallbackThread());
  EXPECT_TRUE(gateway->SanitizerReports().empty());
}

// Version messages of a megabyte in the gateway's name (any client of the broker can send them):
// numbers of a million digits in either tag form, and a well-formed tag padded with leading zeros.
// None is a version; the messages after them are still read and the exports still answer.
TEST_F(ServerConnectLive, VersionTagsOfAMegabyteLeaveTheConsoleAnswering) {
  Init();
  int streams[] = {0};
  int windows[] = {0};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
  SendVersion("tag_gateway2.4.1_r7");
  ASSERT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 1; }, 10s));

  const std::string digits(1 << 20, '9');
  const std::string zeros(1 << 20, '0');
  for (const std::string& tag :
       {"tag_gateway" + digits + ".4.1_r7", "tag_gateway2.4.1_r" + digits, "prod/v2.3.0-r" + digits,
        "prod/v" + zeros + "2.3.0-r170", "tag_gateway2.3.0_r" + zeros + "170", digits})
    SendVersion(tag);
  SendVersion("prod/v2.3.0-r170");
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 0; }, 20s));
  SendVersion("tag_gateway2.4.1_r7");
  EXPECT_TRUE(WaitUntil([&] { return Server()->registry().CheckFieldVersion(gw_) == 1; }, 10s));
  EXPECT_EQ(KELO_disconnect(windows, 1), 1);
  EXPECT_TRUE(WaitState({gw_, 0, 0, 0, {}}));
}

TEST_F(ServerConnectLive, DisconnectAllSendsEachGatewayItsOwnStreams) {
  const std::string gw2 = serverlive::Unique("gw");
  testsupport::MqttWatch watch(mqtt_port_, {"kelo/" + gw_, "kelo/" + gw2});
  ASSERT_TRUE(watch.ready());
  Init();
  int streams_a[] = {3};
  int windows_a[] = {0};
  int streams_b[] = {1, 2};
  int windows_b[] = {1, 2};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams_a, windows_a), 1);
  ASSERT_EQ(KELO_connect(gw2.c_str(), "", 2, streams_b, windows_b), 1);
  // Both rooms joined before the disconnection, whose leaves are looked for below (the connections
  // are made side by side; under TSan on two cores the first gateway's join has come after the
  // second's).
  EXPECT_FALSE(RoomEvents("join", device_, gw_, 1, 30000).empty());
  EXPECT_FALSE(RoomEvents("join", device_, gw2, 1, 30000).empty());
  ASSERT_EQ(KELO_disconnectAll(), 1);
  EXPECT_TRUE(WaitEnvelope(watch, "kelo/" + gw_, 14,
                           [](const std::string& m) { return m == "{\"type\":1,\"streams\":[3]}"; }));
  EXPECT_TRUE(WaitEnvelope(watch, "kelo/" + gw2, 14,
                           [](const std::string& m) { return m == "{\"type\":1,\"streams\":[1,2]}"; }));
  for (const auto& [type, msg] : Envelopes(watch, "kelo/" + gw_))
    EXPECT_EQ(msg.find("[1,2]"), std::string::npos);
  EXPECT_FALSE(RoomEvents("leave", device_, gw_, 1, 30000).empty());
  EXPECT_FALSE(RoomEvents("leave", device_, gw2, 1, 30000).empty());
  EXPECT_EQ(CountStates({gw2, 2, 2, 0, {}}), 1u);
}

TEST_F(ServerConnectLive, RefusedJoinIsRetriedThreeSecondsLater) {
  room_->Script(
      json{{"ack_queue", {{"join@" + gw_, json::array({json{{"code", 1}, {"msg", "room busy"}}})}}}});
  Init();
  int streams[] = {0};
  int windows[] = {0};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
  const auto joins = RoomEvents("join", device_, gw_, 2, 20000);
  ASSERT_EQ(joins.size(), 2u);
  const int64_t gap = joins[1]["time"].get<int64_t>() - joins[0]["time"].get<int64_t>();
  EXPECT_GE(gap, 2800);
  EXPECT_LE(gap, 8000);
  // The second join holds: the gateway's video reaches the window through it.
  auto gateway = StartGateway(gw_, "track_video0");
  EXPECT_TRUE(WaitState({gw_, 0, 0, 2, {}}));
  EXPECT_EQ(CountStates({gw_, 0, 0, 1, {}}), 1u);
  EXPECT_EQ(KELO_audioMute("gw-not-connected", true), static_cast<int>(0xfffffff0));
}

// A connect whose scheduling request ("/config") meets a server that sends its headers and then one
// byte every 500 ms without end: KELO_destroy cuts the request and returns at once, in both modes
// (server mode: the gateway's engine; peer-to-peer mode: the engine of the stream's slot).
TEST_F(ServerConnectLive, DestroyReturnsAtOnceWhileASchedulingReplyNeverEnds) {
  struct Case {
    const char* mode;
    const char* room_suffix;  // the hanging room: the gateway's own, or its stream 0's
  };
  for (const Case& c : {Case{"server", ""}, Case{"p2p", "_0"}}) {
    const std::string gwid = serverlive::Unique("gw-endless");
    const std::string room = gwid + c.room_suffix;
    room_->Script(json{
        {"http_queue",
         {{"/config@" + room, json::array({json{{"stream", {{"interval_ms", 500}, {"max_ms", 60000}}}}})}}}});
    ASSERT_EQ(testsupport::InitRegistered(Config(c.mode, "127.0.0.1", room_port_)), 1) << c.mode;
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gwid.c_str(), "", 1, streams, windows), 1) << c.mode;
    ASSERT_FALSE(ConfigRequests(room, 15000).empty()) << c.mode;
    std::this_thread::sleep_for(1500ms);  // the reply is under way
    const auto started = std::chrono::steady_clock::now();
    KELO_destroy();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::cout << c.mode << " mode: KELO_destroy returned in " << took << " ms" << std::endl;
    // The exchange's own deadline alone would take 10 s, the server's answer 60 s.
    EXPECT_LT(took, 5000) << c.mode;
    EXPECT_EQ(connecttest::StrovaEngineCount(), 0) << c.mode;  // gone, not left hanging behind
    const auto cut = Wait("http_streams", [&](const json& s) { return s["key"] == room; });
    ASSERT_EQ(cut.size(), 1u) << c.mode;
    EXPECT_TRUE(cut[0].value("client_closed", false)) << c.mode << ": " << cut[0].dump();
  }
}

long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Samples of a 16-bit stereo WAV file whose left channel is above 1000 in size.
size_t LoudSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() <= 44) return 0;
  size_t loud = 0;
  for (size_t at = 44; at + 4 <= data.size(); at += 4) {
    int16_t left = 0;
    std::memcpy(&left, data.data() + at, sizeof(left));
    loud += std::abs(left) > 1000;
  }
  return loud;
}

// The library's log lines that tell a connection's course (states, reconnects, drops), kept to be
// shown when a check of the connection's states fails.
class ConnectionLog {
 public:
  ConnectionLog() { KELO_registerLogCallback(this, &ConnectionLog::OnLine); }
  ~ConnectionLog() { KELO_registerLogCallback(nullptr, nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line.substr(0, 300) + "\n";
    return out;
  }

 private:
  static void OnLine(void* user, const char* text, int) {
    static const char* const kWords[] = {"state", "econnect", "isconnect", "drop", "failed", "close"};
    const std::string line(text);
    if (std::none_of(std::begin(kWords), std::end(kWords),
                     [&](const char* w) { return line.find(w) != std::string::npos; }))
      return;
    auto* self = static_cast<ConnectionLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The gateway's requests, drops and connections (their channels' frames and key-frame requests), as
// its control port reports them.
std::string GatewayLinks(gwtest::GatewayProcess& gateway) {
  const json records = gateway.control().Get("/records");
  std::string out = "requests";
  for (const json& r : records.value("requests", json::array()))
    out += " " + r.value("event", std::string()) + "@" + std::to_string(r.value("time", int64_t{0}));
  return out + "\ndrops " + records.value("drops", json::array()).dump() + "\nlinks " +
         records.value("state", json::object()).value("links", json::array()).dump();
}

// What the room server recorded of this operator: events `name` whose arguments mention text.
TEST_F(ServerConnectLive, ReceivedMediaFollowsWindowsSettingsAndPeerStates) {
  const std::string rec = dir_.path() + "/rec";
  Init("\"audio_enable\":1,\"file_path\":\"" + rec + "\"");
  ConnectionLog connection_log;
  // What a failed wait on the windows' states shows.
  auto diagnosis = [&](gwtest::GatewayProcess* gateway) {
    return "window states: " + StateText() + "\ngateway: " + GatewayLinks(*gateway) + "\nlibrary:\n" +
           connection_log.Text();
  };
  auto mentions = [&](const std::string& name, const std::string& text, size_t count = 1) {
    return Wait(
        "events",
        [&](const json& e) {
          return e["name"] == name && e["userId"] == device_ &&
                 e["args"].dump().find(text) != std::string::npos;
        },
        count, 15000);
  };

  // Window 0 gets a handle and render settings before anything arrives; window 1 a handle only.
  int handle0 = 0, handle1 = 0;  // window handles are opaque: any address will do
  int fds[] = {0, 1};
  void* handles[] = {&handle0, &handle1};
  KELO_setWindows(fds, handles, 2);
  int rotation[] = {90}, scale[] = {1}, config[] = {0x101};
  ASSERT_EQ(KELO_SetRenderConfig(fds, rotation, scale, config, 1), 1);
  int streams[] = {0, 1};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 2, streams, fds), 1);
  SendSession(gw_, "sess-b0", 0);
  SendSession(gw_, "sess-b1", 1);
  // The gateway comes and publishes after the connect: each stream is subscribed when it arrives,
  // connected once and previewed with its window's settings.
  // The null playout device writes what it plays to a file.
  const std::string playout = dir_.path() + "/playout.wav";
  ASSERT_EQ(rtc::device::SetNullPlayoutFile(playout), 0);
  auto gateway = StartGateway(gw_, "track_video0,track_video1,track_audio0");
  EXPECT_FALSE(mentions("subscribe", "track_video0").empty());
  EXPECT_FALSE(mentions("subscribe", "track_audio0").empty());
  EXPECT_TRUE(WaitState({gw_, 0, 0, 2, {}}));
  rtc::render::SinkSnapshot sink;
  ASSERT_TRUE(WaitUntil([&] { return rtc::render::GetSink(&handle0, &sink) && sink.frames >= 5; }, 15s));
  EXPECT_EQ(std::vector<int>({sink.param.rotation, sink.param.fill_mode, sink.param.mirror_type,
                              sink.param.super_resolution, sink.param.light_level}),
            std::vector<int>({90, 1, 1, 0, 1}));
  // The second stream is subscribed, connected and shown in its own window, with the default
  // settings of a window that was given none.
  EXPECT_FALSE(mentions("subscribe", "track_video1").empty());
  EXPECT_TRUE(WaitState({gw_, 1, 1, 2, {}}));
  rtc::render::SinkSnapshot sink1;
  ASSERT_TRUE(WaitUntil([&] { return rtc::render::GetSink(&handle1, &sink1) && sink1.frames >= 5; }, 15s));
  EXPECT_EQ(std::make_pair(sink1.width, sink1.height), std::make_pair(1280, 720));
  EXPECT_EQ(std::vector<int>({sink1.param.rotation, sink1.param.fill_mode, sink1.param.mirror_type,
                              sink1.param.super_resolution, sink1.param.light_level}),
            std::vector<int>({0, 2, 2, 0, 0}));
  EXPECT_NE(sink1.ssrc, sink.ssrc);
  // The gateway's tone plays on the null playout device: half a second of 16-bit stereo, loud.
  EXPECT_TRUE(WaitUntil([&] { return FileSize(playout) > 44 + 48000 * 4 / 2; }, 15s));
  rtc::device::SetNullPlayoutFile("");
  EXPECT_GT(LoudSamples(playout), 4800u);

  // The mute reaches the room, and again when the gateway publishes its audio anew.
  EXPECT_EQ(KELO_audioMute(gw_.c_str(), true), 1);
  EXPECT_FALSE(mentions("mute", "track_audio0").empty());
  gateway->control().Post("/announce", json{{"channel", "track_audio0"}, {"publish", false}});
  gateway->control().Post("/announce", json{{"channel", "track_audio0"}, {"publish", true}});
  EXPECT_EQ(mentions("mute", "track_audio0", 2).size(), 2u);

  // The media endpoint drops the operator's connection: one disconnect report and one kDisconnect
  // per window; a second drop gives events only.
  ASSERT_TRUE(WaitUntil([&] { return Server()->SessionId(1) == "sess-b1"; }, 10s));
  const int64_t before_drop = sim_.Records().empty() ? 0 : sim_.Records().back().seq;
  gateway->control().Post("/drop", json{{"user", device_}});
  EXPECT_TRUE(WaitState({gw_, 0, 0, 0, {}}));
  EXPECT_TRUE(WaitState({gw_, 1, 1, 0, {}}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const SimRecord& r : sim_.Records(before_drop, 3))
          if (r.source == device_ && r.msg.find("\"ready\"") != std::string::npos) return true;
        return false;
      },
      20s));
  // The engine reconnects by itself, and the window's next first frame reports it connected again;
  // a second drop is then a disconnection of its own.
  EXPECT_TRUE(WaitState({gw_, 0, 0, 2, {}}, 2)) << diagnosis(gateway.get());
  // The drop is asked again until window 0 goes down a second time. A drop can miss: one that finds
  // no connection (the engine's new one not yet in the gateway's table), or one that ends a
  // connection the engine is still setting up, which the engine replaces while it still reports
  // "reconnecting", leaves the window's state as it was.
  int drops = 0;
  const bool down_again = WaitUntil(
      [&] {
        if (gateway->control().Post("/drop", json{{"user", device_}}).value("count", 0) < 1) return false;
        ++drops;
        return WaitState({gw_, 0, 0, 0, {}}, 2);
      },
      40s, 200ms);
  EXPECT_TRUE(down_again) << "drops: " << drops << "\n" << diagnosis(gateway.get());
  // The gateway connection's loss reached the service as its state event, then the named one:
  // failed (24 with Code -1, then 106004 "ice_failed" at level 4) or disconnected (22, then 106005).
  EXPECT_TRUE(WaitUntil([&] { return HasLossEventPair(EventsSince(before_drop), gw_); }, 20s));
  // One close report per window each time it went down; the engine's further states for a window
  // already down (disconnected, then failed) add events only. Frames may bring a window back up
  // in between, which makes the next state a disconnection of its own.
  for (int w : {0, 1}) {
    const std::string session = "\"sess-b" + std::to_string(w) + "\"";
    size_t reports = 0, downs = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          reports = Reports(9, {"MediaInfo", session, "\"Type\":\t1"}).size();
          downs = CountStates({gw_, w, w, 0, {}});
          return reports == downs;
        },
        20s))
        << "window " << w << ": " << reports << " close reports, " << downs << " disconnections";
    EXPECT_GE(downs, 1u);
    // Only a window that is up goes down: a repeated state adds no kDisconnect of its own.
    EXPECT_LE(downs, CountStates({gw_, w, w, 2, {}})) << "window " << w;
  }
  EXPECT_GE(CountStates({gw_, 0, 0, 0, {}}), 2u);

  // Disconnecting closes the recordings, readable to the end, and ends a push.
  const std::string rtmp = testsupport::TestbedValue("KELO_RTMP_URL");
  ASSERT_FALSE(rtmp.empty());
  EXPECT_EQ(KELO_startMediaPush(0, (rtmp + "/" + gw_).c_str()), 1);
  ASSERT_EQ(KELO_disconnect(fds, 2), 1);
  EXPECT_EQ(KELO_stopMediaPush(0), static_cast<int>(0xff100000));
  EXPECT_TRUE(WaitState({gw_, 0, 0, 0, {}}, 2));
  std::vector<std::string> files;
  if (DIR* d = opendir(rec.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(gw_ + "_video0_") == 0) files.push_back(rec + "/" + e->d_name);
    closedir(d);
  }
  ASSERT_FALSE(files.empty());
  const std::string probe =
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + files.front() + "'";
  std::string codecs;
  if (FILE* p = popen(probe.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p)) codecs += buffer;
    pclose(p);
  }
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("opus"), std::string::npos) << codecs;
  EXPECT_TRUE(AllOnCallbackThread());
  EXPECT_TRUE(gateway->SanitizerReports().empty());
}

// The application registers its frame callback again and again while a window's 1280×720 frames
// arrive, with formats of more bytes a pixel than the one before: every frame is converted into a
// buffer that holds it, and the library shuts down cleanly.
TEST_F(ServerConnectLive, FrameFormatSwitchedAtRunTime) {
  Init();
  auto gateway = StartGateway(gw_, "track_video0");
  int streams[] = {0};
  int windows[] = {0};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
  ASSERT_TRUE(WaitState({gw_, 0, 0, 2, {}}));
  testsupport::FrameFormatProbe probe;
  EXPECT_EQ(testsupport::SwitchFormatsWhileFramesFlow(probe, {0, 3, 2, 1, 3, 2, 0, 2, 1}), "");
  KELO_destroy();  // before the probe goes
  EXPECT_TRUE(gateway->SanitizerReports().empty());
}

// Every line the application's log callback receives, and the level.
struct ForgeryLog {
  ForgeryLog() { KELO_registerLogCallback(this, &ForgeryLog::OnLine); }
  ~ForgeryLog() { KELO_registerLogCallback(nullptr, nullptr); }
  static void OnLine(void* user, const char* text, int) {
    auto* self = static_cast<ForgeryLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  std::vector<std::string> With(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Outside text that would start a line of its own and carries terminal codes, through each route
// by which a gateway, a room member or the service reaches a line of the library: every time one
// line comes back, with the text escaped.
TEST_F(ServerConnectLive, ForgedTextsFromEachRouteAreLoggedAsOneEscapedLine) {
  // What each route's lines say, not how often: none is held back.
  testsupport::ScopedUnlimitedLogSites unlimited;
  const std::string forged = "\n[9999 9999 17:00:00.000] Module[Init] : FORGED\x1b[31m\x7f";
  const std::string shown = logtext::Escaped(forged);
  ForgeryLog log;
  Init("\"log_enable\":3");  // the media library's warnings reach the callback too
  int streams[] = {0};
  int windows[] = {0};
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
  auto one_line = [&](const std::string& start, const std::string& quoted) {
    std::vector<std::string> lines;
    EXPECT_TRUE(WaitUntil([&] { return !(lines = log.With(start)).empty(); }, 20s)) << start;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(quoted), std::string::npos) << line;
      EXPECT_EQ(line.find_first_of("\n\r\x1b\x7f"), std::string::npos) << line;
    }
  };

  // The gateway's version message.
  ASSERT_TRUE(sim_.Send(json{{"target", device_},
                             {"source", gw_},
                             {"type", 6},
                             {"msg", json{{"type", 9}, {"version", "tag" + forged}}}}
                            .dump()));
  one_line("UpdateFieldVersion, Failed to parse the tag version, , gwid=" + gw_ + ", tag=tag", shown);

  // A room member with a forged id publishes a track with a forged id, then leaves.
  const std::string member = "gw" + forged;
  const std::string quoted_member = logtext::Escaped(member.substr(0, 20));
  // The library is in the room first, so that the member's join and publication reach it as events
  // (joining later, it would find the member in the room's user list instead).
  ASSERT_FALSE(RoomEvents("join", device_, gw_, 1, 30000).empty()) << "the library never joined";
  {
    siotest::Session session;
    ASSERT_TRUE(session.ConnectAndOpen("http://127.0.0.1:" + std::to_string(room_port_)));
    ASSERT_TRUE(session.Join(gw_, member));
    auto body = sio::message::create_object();
    body->set("sdp", sio::message::create_string("offer"));
    body->set("sessionId", sio::message::create_string("s-forged"));
    auto track = sio::message::create_object();
    track->set("trackId", sio::message::create_string("track_video0" + forged));
    track->set("mediaType", sio::message::create_string("video"));
    track->set("streamId", sio::message::create_string("track_video0" + forged));
    auto tracks = sio::message::create_array();
    tracks->push(track);
    body->set("tracks", tracks);
    ASSERT_TRUE(session.Request("publish", {body}, nullptr));
    // An id holding control characters is no id: each event of that member is refused, its id quoted
    // escaped and cut.
    one_line("userJoin with a srcUserId holding a control character refused", quoted_member);
    one_line("trackPublish with a srcUserId holding a control character refused", quoted_member);
  }
  one_line("userLeave with a srcUserId holding a control character refused", quoted_member);
  EXPECT_TRUE(log.With("onRemoteMediaChannelAdded, gwid=gw\\n").empty());

  // The diagnosis reply: the text after its JSON value is kept by the parser.
  ASSERT_EQ(KELO_diagRequest(gw_.c_str()), 1);
  ASSERT_TRUE(sim_.Send(json{
      {"target", device_},
      {"source", gw_},
      {"type", 6},
      {"msg", "{\"type\":3,\"device_id\":\"" + gw_ + "\"}" +
                  forged}}.dump()));
  one_line("CheckDiagnosis, field message can not find [time] key.,msg=", shown);

  for (const std::string& line : log.With("FORGED")) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// The text of every file in dir whose name starts with prefix.
std::string FilesText(const std::string& dir, const std::string& prefix) {
  std::string text;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
      std::ifstream in(dir + "/" + e->d_name);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
  }
  return text;
}

// Secrets in the spellings that slip past a list of names read in one form, through each route by
// which the service, a gateway or a room member reaches a line of the library: the scheduling reply
// (its signalling URL and its message, also in the event report), the gateway's version tag over
// MQTT, and room members' ids. None shows in the log callback, RunInfo.txt or kelo_daily.txt, nor in
// the scheduling events the service receives.
TEST_F(ServerConnectLive, SecretsFromEachRouteAreMaskedInTheCallbackAndTheFiles) {
  // What each route's lines show, not how often: none is held back.
  testsupport::ScopedUnlimitedLogSites unlimited;
  const std::string base64 = "eyJ0b2tlbiI6IlNFQ1JFVC0wOCJ9";  // {"token":"SECRET-08"}
  // An Authorization header's value runs to the end of its line: that form comes last.
  const std::vector<std::string> forms = {"%74oken=SECRET-01",
                                          "token%3DSECRET-02",
                                          "password = SECRET-03",
                                          "token\tSECRET-04",
                                          "api_key=SECRET-05",
                                          "token&#61;SECRET-06",
                                          "{\"token\"/*c*/:\"SECRET-07\"}",
                                          "data=" + base64,
                                          "wss://u:SECRET-09@h/p?q=SECRET-10",
                                          "Authorization: Bearer SECRET-11"};
  std::string all;
  for (const std::string& form : forms) all += (all.empty() ? "" : " ; ") + form;
  // RunInfo.txt goes to "logs/" of the working folder: the test's own folder for it, as the daily file.
  char build_folder[4096];
  ASSERT_NE(getcwd(build_folder, sizeof(build_folder)), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string logs = dir_.path() + "/logs";
  ForgeryLog log;
  Init("\"log_enable\":3,\"output_path\":\"" + logs + "/\"");
  // Two gateways whose scheduling replies carry the forms: one names a signalling URL, one refuses.
  const std::string scheduled = serverlive::Unique("gw-scheduled");
  const std::string refused = serverlive::Unique("gw-refused");
  const std::string signal_url =
      "http://127.0.0.1:" + std::to_string(room_port_) + "/?%74oken=SECRET-12&auth=SECRET-13#SECRET-14";
  room_->Script(
      json{{"http_queue",
            {{"/config@" + gw_,
              json::array(
                  {json{{"status", 200},
                        {"body", {{"code", 0}, {"msg", all}, {"data", {{"signalings", {signal_url}}}}}}}})},
             {"/config@" + refused,
              json::array({json{{"status", 200}, {"body", {{"code", 1}, {"msg", "refused " + all}}}}})}}}});
  int streams[] = {0};
  int windows[] = {0, 1, 2};  // a window each
  ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, &windows[0]), 1);
  ASSERT_EQ(KELO_connect(scheduled.c_str(), "", 1, streams, &windows[1]), 1);
  ASSERT_EQ(KELO_connect(refused.c_str(), "", 1, streams, &windows[2]), 1);
  auto logged = [&](const std::string& part, size_t count = 1) {
    EXPECT_TRUE(WaitUntil([&] { return log.With(part).size() >= count; }, 20s)) << part;
  };
  logged("get signlling url:");
  logged("getconfig error:refused");
  ASSERT_FALSE(RoomEvents("join", device_, gw_).empty());

  SendVersion("tag " + all);
  logged("UpdateFieldVersion, Failed to parse the tag version");

  // Room members whose ids (at most 99 bytes) carry the forms, a few each.
  std::vector<std::string> members;
  for (const std::string& form : forms) {
    if (members.empty() || members.back().size() + form.size() + 3 > 99) members.push_back("gw");
    members.back() += " ; " + form;
  }
  for (const std::string& member : members) {
    siotest::Session session;
    ASSERT_TRUE(session.ConnectAndOpen("http://127.0.0.1:" + std::to_string(room_port_)));
    ASSERT_TRUE(session.Join(gw_, member));
  }
  // A member whose id holds the tab is refused as no honest id, its id quoted in the refusal.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log.With("onUserLeaved, remote user leaved, userId=gw ; ").size() +
                   log.With("userLeave with a srcUserId holding a control character refused").size() >=
               members.size();
      },
      20s));
  ASSERT_TRUE(WaitReport(9, {"err_msg", "refused"}));
  KELO_destroy();  // the files are complete
  ASSERT_EQ(chdir(build_folder), 0);

  auto no_secret = [&](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find(base64), std::string::npos) << where << ": " << text;
  };
  for (const std::string& line : log.All()) no_secret("callback", line);
  EXPECT_FALSE(log.With("UpdateFieldVersion").empty());
  const std::string runinfo = FilesText(logs, "RunInfo");
  const std::string daily = FilesText(logs, "kelo_daily");
  EXPECT_NE(runinfo.find("Failed to parse the tag version"), std::string::npos);
  EXPECT_NE(daily.find("get signlling url:"), std::string::npos);
  no_secret("RunInfo.txt", runinfo);
  no_secret("kelo_daily.txt", daily);
  // The scheduling events of the report the service receives.
  size_t scheduling = 0;
  for (const json& event : EventsSince(0)) {
    if (event.value("Attr", "").find("EV_SIGNAL_GET_CONFIG") == std::string::npos) continue;
    ++scheduling;
    no_secret("scheduling event", event.dump());
  }
  EXPECT_GE(scheduling, 2u);
}

// Threads and descriptors in this process.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The probe lines that reach the application's log callback (from strova's log thread) while
// this object lives.
struct AppLog {
  AppLog() { KELO_registerLogCallback(this, &AppLog::OnLine); }
  ~AppLog() { KELO_registerLogCallback(nullptr, nullptr); }
  static void OnLine(void* user, const char* text, int) {
    auto* self = static_cast<AppLog*>(user);
    if (std::strstr(text, "hears this") == nullptr) return;  // kept small: the resident size is measured
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ServerConnectLive, DestroyLeavesNothingBehindOverCycles) {
  const std::string gw2 = serverlive::Unique("gw");
  // With file logging on, a line strova logs goes through its log callback to the application's.
  const std::string logging = "\"log_enable\":1,\"output_path\":\"" + dir_.path() + "/logs/\"";
  AppLog app_log;
  int streams[] = {0, 1};
  int windows_a[] = {0, 1};
  int windows_b[] = {2, 3};
  constexpr int kCycles = 20, kWarm = 10;
  size_t threads = 0, fds = 0;
  size_t heap_warm = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Init(logging);
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", 2, streams, windows_a), 1);
    ASSERT_EQ(KELO_connect(gw2.c_str(), "", 2, streams, windows_b), 1);
    EXPECT_FALSE(RoomEvents("join", device_, gw2, static_cast<size_t>(cycle + 1)).empty());
    EXPECT_EQ(connecttest::StrovaEngineCount(), 2) << cycle;  // one engine per gateway
    KELO_destroy();
    EXPECT_EQ(connecttest::StrovaEngineCount(), 0) << cycle;
    // No socket of this operator is left at the room server.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& c : room_->Get("/clients"))
            if (c.contains("userId") && c["userId"].is_string() && c["userId"] == device_)
              return false;  // unjoined: null
          return true;
        },
        10s))
        << cycle;
    if (cycle == 1) {
      threads = CountEntries("/proc/self/task");
      fds = CountEntries("/proc/self/fd");
    }
    if (cycle == kWarm - 1) heap_warm = testsupport::HeapInUseBytes();
  }
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }, 5s));
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
  // The heap in use after the last cycle against what it was once the first cycles had filled
  // the caches that live as long as the process (ten cycles here add about 15 kB in all; a
  // picture buffer kept per cycle would add 14 MB). A sanitizer's allocator keeps its own books
  // (LSan checks the leaks there).
  if (!testsupport::UnderSanitizer()) {
    const size_t heap_end = testsupport::HeapInUseBytes();
    std::cout << "heap in use after cycle " << kWarm << ": " << heap_warm << " B, after cycle " << kCycles
              << ": " << heap_end << " B" << std::endl;
    EXPECT_LE(heap_end, heap_warm + (512u << 10));
  }

  // No strova log callback is left: a line strova logs now goes nowhere. A callback still set
  // would queue it ahead of the next manager's line on the same log thread.
  writelogFunc("I|2000-01-01 00:00:00|after destroy: nobody hears this\n");
  Init(logging);
  writelogFunc("I|2000-01-01 00:00:00|a manager hears this\n");
  EXPECT_TRUE(WaitUntil([&] { return app_log.Saw("a manager hears this"); }, 5s));
  EXPECT_FALSE(app_log.Saw("nobody hears this"));
  KELO_destroy();
}

}  // namespace
