// The peer-to-peer road end to end against the gateway simulator process: its stream rooms take
// the operator's invites, its ffmpeg-made clip reaches the frame callback, its probe answers give
// a latency, and the operator's control data lands in its record.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "p2p_manager_fixture.h"
#include "audio_rig.h"
#include "pulse_daemon.h"
#include "temp_dir.h"
#include "tone_analysis.h"

namespace p2pmanagertest {
namespace {

// The texts the simulator received on its peer-to-peer links, without their NULs: (sender, text).
std::vector<std::pair<std::string, std::string>> SimulatorTexts(const siotest::RoomControl& control) {
  std::vector<std::pair<std::string, std::string>> out;
  const json records = control.Records();
  for (const json& d : records["data"]) {
    if (d.value("direction", "") != "p2p") continue;
    std::string bytes;
    const std::string hex = d.value("hex", "");
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    out.emplace_back(d.value("user", ""), bytes);
  }
  return out;
}

class P2PSimulatorTest : public P2PManagerTest {
 protected:
  // The simulator with the peer-to-peer streams of gwid_ (its server-mode side sits in a room of its own).
  std::unique_ptr<gwtest::GatewayProcess> StartSimulator(const std::string& streams,
                                                         const std::vector<std::string>& extra = {}) {
    const std::string clip = dir_.File("clip.mkv");
    EXPECT_TRUE(gwtest::MakeTestClip(clip, 4));
    std::vector<std::string> options{"--p2p", gwid_ + ":" + streams};
    options.insert(options.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<gwtest::GatewayProcess>(url_, gwid_ + "-srv", gwid_ + "-srv", clip,
                                                        dir_.path(), options);
    EXPECT_TRUE(sim->WaitJoined());
    return sim;
  }
  // True once every room of the simulator (the gateway's own and its streams') is joined.
  static bool RoomsJoined(const siotest::RoomControl& control, size_t rooms) {
    return WaitUntil(
        [&] {
          const json state = control.Get("/p2p/state");
          size_t joined = 0;
          for (const json& r : state["rooms"]) joined += r.value("joined", false) ? 1 : 0;
          return joined == rooms;
        },
        15s);
  }

  // The simulator's streams 2 and 3, connected in slots 0 and 1.
  void ConnectTwoStreams(std::unique_ptr<gwtest::GatewayProcess>* sim,
                         const std::string& extra = std::string()) {
    *sim = StartSimulator("2,3");
    ASSERT_TRUE(RoomsJoined((*sim)->control(), 3));
    Init(extra);
    ASSERT_EQ(Connect({2, 3}, {0, 1}), 1);
    ASSERT_TRUE(WaitState(gwid_ + " 2 0 2")) << "slot 0 never connected";
    ASSERT_TRUE(WaitState(gwid_ + " 3 1 2")) << "slot 1 never connected";
  }

  // The link of a stream room (an empty object while there is none).
  static json StreamLink(const siotest::RoomControl& control, const std::string& stream) {
    const json state = control.Get("/p2p/state");
    for (const json& r : state["rooms"]) {
      if (r["stream"] == stream && r.contains("link")) return r["link"];
    }
    return json::object();
  }

  testsupport::TempDir dir_;
};

TEST_F(P2PSimulatorTest, ClipFramesReachTheFrameCallbackAndControlDataReachesTheRecord) {
  std::unique_ptr<gwtest::GatewayProcess> sim;
  ConnectTwoStreams(&sim);
  if (HasFatalFailure()) return;

  // Each stream room was invited by its own slot, and nobody else.
  const json state = sim->control().Get("/p2p/state");
  ASSERT_EQ(state["rooms"].size(), 3u);
  for (const json& room : state["rooms"]) {
    if (room["stream"] == "") {
      EXPECT_EQ(room["invites"], json::array()) << "the gateway's own room is invited by nobody";
      continue;
    }
    const std::string slot = room["stream"] == "2" ? Slot(0) : Slot(1);
    EXPECT_EQ(room["room"], gwid_ + "_" + room["stream"].get<std::string>());
    EXPECT_EQ(room["invites"], json::array({slot})) << room.dump();
  }

  // The clip's frames arrive at its size, and the probes' answers give a latency on this host.
  ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= 30; }, 20s));
  for (const auto& f : heard_.Copy(heard_.frames)) {
    ASSERT_EQ(f.width, 1280);
    ASSERT_EQ(f.height, 720);
  }
  ASSERT_TRUE(WaitUntil([&] { return !heard_.Copy(heard_.latencies).empty(); }, 15s)) << "no latency";
  for (const auto& l : heard_.Copy(heard_.latencies)) {
    EXPECT_GE(l.second, 0);
    // Offsets not applied would leave the clocks' difference in the figure; a loaded machine under a
    // sanitizer has given 3.3 s of real delay.
    EXPECT_LT(l.second, testsupport::ScaledMs(2000)) << "latency from the simulator's offsets is far off";
  }

  // Control data goes to the lowest stream's slot and is recorded as the exact printed text.
  const std::string data = "hello";
  ASSERT_EQ(KELO_sendControlData(gwid_.c_str(), data.data(), static_cast<int>(data.size()), 1), 1);
  const std::string expected = "{\n\t\"type\":\t90,\n\t\"body\":\t\"aGVsbG8=\"\n}";
  std::vector<std::string> senders;
  EXPECT_TRUE(WaitUntil(
      [&] {
        senders.clear();
        for (const auto& t : SimulatorTexts(sim->control())) {
          if (t.second == expected) senders.push_back(t.first);
        }
        return !senders.empty();
      },
      15s))
      << "the control data never reached the simulator";
  // on purpose: time for a copy that must not come
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  senders.clear();
  for (const auto& t : SimulatorTexts(sim->control())) {
    if (t.second == expected) senders.push_back(t.first);
  }
  EXPECT_EQ(senders, std::vector<std::string>({Slot(0)})) << "once, from the slot of the lowest stream";

  // The simulator answers control data with a report of the same body, and a report it sends on
  // request reaches the application decoded too.
  const auto heard_report = [&](const std::string& text) {
    return WaitUntil(
        [&] {
          for (const std::string& r : heard_.Copy(heard_.reports)) {
            if (r.rfind(gwid_ + "|" + text + "|", 0) == 0) return true;
          }
          return false;
        },
        15s);
  };
  EXPECT_TRUE(heard_report("hello")) << "no answer to the control data";
  const json sent = sim->control().Post(
      "/p2p/send", {{"stream", "3"}, {"text", json({{"type", 91}, {"body", "d29ybGQ="}}).dump()}});
  EXPECT_EQ(sent.value("result", -1), 0) << sent.dump();
  EXPECT_TRUE(heard_report("world"));

  int slots[] = {0, 1};
  KELO_disconnect(slots, 2);
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// The simulator invites the operator's sending engine in the gateway's room; the application's
// external audio reaches it only when "audio_external" is on.
TEST_F(P2PSimulatorTest, InvitedOperatorSendsExternalAudioToTheSimulator) {
  auto sim = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  Init("\"audio_external\":1");
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  // The link of the gateway's own room (an empty object while there is none).
  const auto own_link = [&] {
    const json state = sim->control().Get("/p2p/state");
    for (const json& r : state["rooms"]) {
      if (r["stream"] == "" && r.contains("link")) return r["link"];
    }
    return json::object();
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sim->control().Post("/p2p/invite", {{"user", device_}}).value("ok", false);
      },
      15s));
  ASSERT_TRUE(WaitUntil([&] { return own_link().value("state", 0) == 2; }, 20s))
      << sim->control().Records()["p2p"].dump();
  std::vector<int16_t> pcm(480 * 2, 100);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(KELO_externAudioData(gwid_.c_str(), pcm.data(), static_cast<int>(pcm.size() * 2), 2, 48000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: the pace of 10 ms frames
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        int64_t frames = 0;
        const json received = own_link().value("received", json::object());
        for (const auto& kv : received.items()) {
          if (kv.value()["kind"] == "audio") frames += kv.value().value("frames", 0);
        }
        return frames > 10;
      },
      15s))
      << own_link().dump();
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// What the media-state callbacks heard: per callback, the calls and the last figures.
struct MediaStates {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> video;       // (slot, fps) of the media-state callback
  std::vector<std::pair<int32_t, int32_t>> video_info;  // (slot, fps) of the media-state-info callback
  std::vector<int32_t> audio_bps;                       // bit rate of the audio media-state callback

  void Register() {
    KELO_registerOnMediaState(this, [](void* ud, int32_t slot, int32_t fps, int32_t, int32_t, int64_t,
                                       int32_t, int64_t, int64_t, int32_t) {
      auto* self = static_cast<MediaStates*>(ud);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->video.emplace_back(slot, fps);
    });
    KELO_registerOnMediaStateInfo(this, [](void* ud, int32_t slot, const MediaStateInfo* info) {
      auto* self = static_cast<MediaStates*>(ud);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->video_info.emplace_back(slot, info ? info->fps : -1);
    });
    KELO_registerOnAudioMediaStateInfo(this, [](void* ud, int32_t, const MediaStateInfo* info) {
      auto* self = static_cast<MediaStates*>(ud);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->audio_bps.push_back(info ? info->bps : -1);
    });
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

// The receiving engine's statistics carry an audio and a video entry: the video entry becomes the
// slot's media state (the clip's frame rate), the audio entry the audio media state, and the slot's
// samples reach the service in its state reports: a periodic one, or the one its disconnect sends
// with what the last periodic one has not carried (which one carries them is a matter of timing).
TEST_F(P2PSimulatorTest, StatisticsReachTheMediaStateCallbacksAndTheStateReport) {
  auto sim = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  Init();
  MediaStates heard;
  heard.Register();
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  FromGateway({{"type", 2}, {"sessionId", "sess-stats"}, {"streamId", 2}});
  const auto has_video = [&](const std::vector<std::pair<int32_t, int32_t>>& calls) {
    for (const auto& c : calls)
      if (c.first == 0 && c.second > 0) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return has_video(heard.Copy(heard.video)); }, 20s)) << "no video media state";
  EXPECT_TRUE(WaitUntil([&] { return has_video(heard.Copy(heard.video_info)); }, 20s))
      << "no video media-state info";
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int32_t bps : heard.Copy(heard.audio_bps))
          if (bps > 0) return true;
        return false;
      },
      20s))
      << "no audio media state";
  for (const auto& c : heard.Copy(heard.video)) EXPECT_EQ(c.first, 0);
  // State reports go only for a known session: samples taken before the gateway's session message
  // was applied go with no report. Once the session is known (its connected report names it), two
  // more samples are waited for, so that a report carries some.
  ASSERT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-stats";
  }));
  const size_t samples = heard.Copy(heard.video).size();
  EXPECT_TRUE(WaitUntil([&] { return heard.Copy(heard.video).size() >= samples + 2; }, 20s));
  int slots[] = {0};
  KELO_disconnect(slots, 1);
  EXPECT_TRUE(WaitReport([&](const json& j) {
    if (!j.contains("MediaInfo") || j["MediaInfo"].value("SessionId", "") != "sess-stats") return false;
    const json fps = j["MediaInfo"].value("fps", json::array());
    for (const json& f : fps)
      if (f.is_number() && f.get<int>() > 0) return true;
    return false;
  })) << ::testing::PrintToString(Reports());
  KELO_destroy();  // before the callbacks' record goes
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// The simulator's process killed mid-session: the slot reports the loss once (state 0, the
// disconnect report, the peer-state event pairs); the binding stays, and the simulator started
// again is invited by the same slot and reconnects.
TEST_F(P2PSimulatorTest, AKilledSimulatorDisconnectsTheSlotAndARestartedOneIsInvitedAgain) {
  auto sim = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  FromGateway({{"type", 2}, {"sessionId", "sess-killed"}, {"streamId", 2}});
  ASSERT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-killed";
  }));
  ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= 10; }, 20s));
  Mark();
  {
    std::lock_guard<std::mutex> lock(heard_.mutex);
    heard_.states.clear();
  }
  sim->process().KillAndWait(SIGKILL);
  sim.reset();
  EXPECT_TRUE(WaitState(gwid_ + " 2 0 0", 30000));
  EXPECT_TRUE(WaitUntil([&] { return !LogWith("Module[Status] : Disconnect, gwid=" + gwid_).empty(); }, 15s));
  EXPECT_TRUE(WaitReport([&](const json& j) {
    return j.contains("MediaInfo") && j["MediaInfo"].value("SessionId", "") == "sess-killed" &&
           !j["MediaInfo"].contains("ftt");
  }));
  const std::vector<json> events = FlushedEvents();
  EXPECT_TRUE(HasEvent(events, 22) || HasEvent(events, 24));
  EXPECT_TRUE(HasEvent(events, 106005, "ice_disconnect") || HasEvent(events, 106004, "ice_failed"));
  EXPECT_EQ(Manager()->GetGatewayStreams(gwid_), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));

  const size_t frames_before = heard_.Copy(heard_.frames).size();
  auto back = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(back->control(), 2));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json state = back->control().Get("/p2p/state");
        for (const json& room : state["rooms"]) {
          if (room["stream"] == "2") return room["invites"] == json::array({Slot(0)});
        }
        return false;
      },
      30s))
      << back->control().Get("/p2p/state").dump();
  EXPECT_TRUE(WaitState(gwid_ + " 2 0 2", 30000));
  EXPECT_TRUE(WaitStatus("connected"));
  EXPECT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= frames_before + 10; }, 20s))
      << "no frames from the restarted simulator";
  int slots[] = {0};
  KELO_disconnect(slots, 1);
  EXPECT_TRUE(back->SanitizerReports().empty());
}

// The same pair connected again renegotiates: the slot invites its stream anew, the simulator
// replaces its link, and the slot is connected again with frames flowing. Two connects in a row
// make two invites and two offers: the operator's answer to the replaced one must not leave the
// link waiting for a connection that is gone (it would fail after its connect time-out and
// only the operator's reconnection would mend it).
TEST_F(P2PSimulatorTest, ARepeatedConnectRenegotiatesAndConnectsAgain) {
  auto sim = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  size_t invites = 1;
  for (int connects : {1, 2, 1, 2}) {
    SCOPED_TRACE("connects in a row: " + std::to_string(connects));
    for (int i = 0; i < connects; ++i) ASSERT_EQ(Connect({2}, {0}), 1);
    invites += static_cast<size_t>(connects);
    // The simulator saw the new invites and made a new link (and any the operator's reconnection made).
    ASSERT_TRUE(WaitUntil(
        [&] {
          const json state = sim->control().Get("/p2p/state");
          for (const json& r : state["rooms"]) {
            if (r["stream"] == "2") return r["invites"].size() >= invites;
          }
          return false;
        },
        15s))
        << sim->control().Get("/p2p/state").dump();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Manager()->slot_state(0) == 2 && StreamLink(sim->control(), "2").value("state", 0) == 2;
        },
        20s))
        << "slot state " << Manager()->slot_state(0) << ", link " << StreamLink(sim->control(), "2").dump();
    const size_t before = heard_.Copy(heard_.frames).size();
    ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= before + 15; }, 20s))
        << "no frames after the renegotiation";
  }
  constexpr int kLinkFailed = 4;  // a link's state when its connection failed
  const json records = sim->control().Records();
  for (const json& link : records["links"]) {
    EXPECT_NE(link.value("state", 0), kLinkFailed) << "a link waited in vain: " << records["p2p"].dump();
  }
  int slots[] = {0};
  KELO_disconnect(slots, 1);
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// The simulator switches from its 1280x720 clip to a 1920x1080 one: the peer-to-peer link goes on
// with the new clip and its frames reach the application at the first frame's size.
TEST_F(P2PSimulatorTest, FramesKeepTheFirstSizeAcrossTheClipSwitch) {
  auto sim = StartSimulator("2");
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  const std::string full = dir_.File("clip1080.mkv");
  ASSERT_TRUE(gwtest::MakeTestClip(full, 4, "1920x1080"));
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= 10; }, 20s));

  const json switched = sim->control().Post("/switch", {{"file", full}});
  ASSERT_TRUE(switched.value("ok", false)) << switched.dump();
  ASSERT_TRUE(WaitUntil([&] { return StreamLink(sim->control(), "2").value("clip", 0) == 1; }, 15s))
      << StreamLink(sim->control(), "2").dump();
  const size_t before = heard_.Copy(heard_.frames).size();
  ASSERT_TRUE(WaitUntil([&] { return heard_.Copy(heard_.frames).size() >= before + 60; }, 20s))
      << "frames after the switch: " << heard_.Copy(heard_.frames).size() - before;
  for (const auto& f : heard_.Copy(heard_.frames)) {
    ASSERT_EQ(f.width, 1280);
    ASSERT_EQ(f.height, 720);
  }
  int slots[] = {0};
  KELO_disconnect(slots, 1);
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// With an offset period the simulator sends its time offsets on its own and answers probes with
// the echo alone: the manager recalculates its offset at the period, more often than it probes,
// and the latency it reports rests on those offsets.
TEST_F(P2PSimulatorTest, PeriodicOffsetsWithoutProbesDriveTheLatency) {
  auto sim = StartSimulator("2", {"--offset-period-ms", "200"});
  ASSERT_TRUE(RoomsJoined(sim->control(), 2));
  Init();
  ASSERT_EQ(Connect({2}, {0}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));
  ASSERT_TRUE(WaitUntil([&] { return !heard_.Copy(heard_.latencies).empty(); }, 20s)) << "no latency";

  const auto probes = [&] {
    size_t n = 0;
    for (const auto& t : SimulatorTexts(sim->control())) {
      const json m = json::parse(t.second, nullptr, false);
      n += m.is_object() && m.value("type", -1) == 0 ? 1 : 0;
    }
    return n;
  };
  const size_t offsets_before = LogWith("the time offset recalulate").size();
  const size_t probes_before = probes();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // on purpose: the span whose messages are counted
  const size_t offsets = LogWith("the time offset recalulate").size() - offsets_before;
  const size_t probes_sent = probes() - probes_before;
  EXPECT_GE(offsets, 8u) << "offsets every 200 ms for 3 s";
  EXPECT_LE(probes_sent, 4u) << "probes every second once frames flow";
  EXPECT_GT(offsets, probes_sent + 4);

  EXPECT_NE(Manager()->slot_latency_offset(0), 0);
  const auto latencies = heard_.Copy(heard_.latencies);
  ASSERT_GE(latencies.size(), 10u);
  for (size_t i = latencies.size() - 10; i < latencies.size(); ++i) {
    EXPECT_GE(latencies[i].second, 0);
    EXPECT_LT(latencies[i].second, 2000) << "latency from the periodic offsets is far off";
  }
  int slots[] = {0};
  KELO_disconnect(slots, 1);
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

// The playout streams of a sound server: their indexes.
std::set<std::string> SinkInputs(const pulsetest::PulseDaemon& daemon) {
  std::string out;
  std::set<std::string> ids;
  if (daemon.Run({"pactl", "list", "short", "sink-inputs"}, &out) != 0) return ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.insert(line.substr(0, line.find('\t')));
  }
  return ids;
}

// The root mean square of a second recorded from a source (16-bit mono); -1 when nothing came.
double RecordedLevel(const pulsetest::PulseDaemon& daemon, const std::string& source,
                     const std::string& file) {
  daemon.Run({"timeout", "1", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
              "--device=" + source, file});
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t n = bytes.size() / 2;
  if (n == 0) return -1;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    sum += static_cast<double>(v) * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

// A null sink's monitor records digital silence while nothing plays: a second with any sound in it is
// the gateway's audio, however unevenly a loaded sanitizer run plays it (a TSan run on four busy
// cores stayed under the 500 this once asked for).
constexpr double kHeard = 50;

// Every stream of a gateway carries its audio; the gateway is heard once, from one playout, and
// when the stream that plays it is disconnected another of its streams takes the audio over.
TEST_F(P2PSimulatorTest, AGatewayWithTwoStreamsIsPlayedOnceAndItsAudioMovesWhenItsStreamGoes) {
  pulsetest::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.Log();
  ASSERT_GE(daemon.LoadNullSink("kelo_out", "Kelo-Out"), 0);
  ASSERT_EQ(daemon.Run({"pactl", "set-default-sink", "kelo_out"}), 0);
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  struct ServerReset {
    ~ServerReset() { unsetenv("PULSE_SERVER"); }
  } reset;

  std::unique_ptr<gwtest::GatewayProcess> sim;
  // With the run log on, the media library's lines reach the log callback too.
  ConnectTwoStreams(&sim, "\"log_enable\":1,\"output_path\":\"" + dir_.path() + "/\"");
  if (HasFatalFailure()) return;
  // Both links carry the clip's audio.
  const auto audio_frames = [&](const std::string& stream) {
    const json link = StreamLink(sim->control(), stream);
    return link.contains("sent") && link["sent"].contains("track_audio0")
               ? link["sent"]["track_audio0"].value("frames", 0)
               : 0;
  };
  for (const std::string stream : {"2", "3"}) {
    ASSERT_TRUE(WaitUntil([&] { return audio_frames(stream) > 50; }, 20s))
        << "stream " << stream << " sends no audio: " << StreamLink(sim->control(), stream).dump();
  }
  // What the library said of its playout and the sound server, for a failure's message.
  const auto playout_lines = [&] {
    std::string text;
    for (const std::string& line : heard_.Copy(heard_.log)) {
      if (line.find("play") != std::string::npos || line.find("audio") != std::string::npos ||
          line.find("sound server") != std::string::npos)
        text += "\n  " + line.substr(0, 300);
    }
    return text;
  };
  const std::string recording = dir_.File("heard.raw");
  ASSERT_TRUE(WaitUntil([&] { return RecordedLevel(daemon, "kelo_out.monitor", recording) > kHeard; }, 20s))
      << "the gateway's audio is not heard; playouts: " << SinkInputs(daemon).size() << playout_lines();
  const std::set<std::string> first = SinkInputs(daemon);
  EXPECT_EQ(first.size(), 1u) << "one playout for the gateway, whatever the number of its streams";

  // The stream that plays the audio goes: the other one plays it, from a playout of its own.
  int carrier = 0;
  ASSERT_EQ(KELO_disconnect(&carrier, 1), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 0", 30000));
  std::set<std::string> now;
  EXPECT_TRUE(WaitUntil(
      [&] {
        now = SinkInputs(daemon);
        return now.size() == 1 && now != first;
      },
      20s))
      << "playouts before: " << first.size() << ", now: " << now.size();
  EXPECT_TRUE(WaitUntil([&] { return RecordedLevel(daemon, "kelo_out.monitor", recording) > kHeard; }, 20s))
      << "the remaining stream does not play the gateway's audio" << playout_lines();
  EXPECT_EQ(SinkInputs(daemon).size(), 1u);
}

// The speaker that "audio_play" names plays the gateway's audio, and the microphone that
// "audio_record" names is what the operator's sending engine sends the gateway once invited; a name
// that matches no device gives one warning and the default device.
TEST_F(P2PSimulatorTest, TheConfiguredSpeakerAndMicrophoneAreUsedAndANameOfNoDeviceWarns) {
  pulsetest::AudioRig rig;
  ASSERT_TRUE(rig.ready()) << rig.daemon().Log();
  using pulsetest::AudioRig;
  const std::string gwid = gwid_;
  int round = 0;
  for (const AudioRig::DeviceCase& c : AudioRig::DeviceCases()) {
    SCOPED_TRACE(std::string(c.play) + " / " + c.record);
    gwid_ = gwid + "r" + std::to_string(++round);  // rooms of their own
    auto sim = StartSimulator("2");
    ASSERT_TRUE(RoomsJoined(sim->control(), 2));
    const size_t log_before = heard_.Copy(heard_.log).size();
    // With the run log on, the media library's lines reach the log callback too.
    Init("\"log_enable\":1,\"output_path\":\"" + dir_.path() + "/\",\"audio_play\":\"" + c.play +
         "\",\"audio_record\":\"" + c.record + "\"");
    ASSERT_EQ(Connect({2}, {0}), 1);
    ASSERT_TRUE(WaitState(gwid_ + " 2 0 2"));

    const AudioRig::Speakers speakers = rig.Listen(c.speaker, c.quiet, dir_.path());
    EXPECT_GT(speakers.playing.first_share(), 0.5) << pulsetest::Describe(c.speaker, speakers.playing);
    EXPECT_EQ(speakers.quiet.first, 0u) << pulsetest::Describe(c.quiet, speakers.quiet);

    // The gateway invites the sending engine into its own room, and hears it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return sim->control().Post("/p2p/invite", {{"user", device_}}).value("ok", false);
        },
        15s));
    json heard_audio = json::object();
    const auto audio_received = [&] {
      const json state = sim->control().Get("/p2p/state");
      for (const json& r : state["rooms"]) {
        if (r["stream"] != "" || !r.contains("link") || !r["link"].contains("received")) continue;
        for (const json& t : r["link"]["received"]) {
          if (t.value("kind", "") == "audio") heard_audio = t;
        }
      }
      return heard_audio.value("frames", 0) >= 250;
    };
    ASSERT_TRUE(WaitUntil(audio_received, 30s)) << heard_audio.dump();
    // Closing the link finishes the gateway's file.
    EXPECT_EQ(sim->control().Post("/p2p/drop", {{"stream", ""}}).value("count", 0), 1);
    std::vector<int16_t> pcm;
    EXPECT_TRUE(WaitUntil(
        [&] {
          pcm = pulsetest::DecodedAudio(heard_audio.value("file", ""), dir_.File("gateway.raw"));
          return pcm.size() >= 48000 * 2;
        },
        15s));
    const auto microphone = rig.MicrophoneShares(pcm, c.mic_hz);
    EXPECT_GT(microphone.first_share(), 0.9) << pulsetest::Describe("gateway", microphone);
    EXPECT_EQ(microphone.second, 0u) << pulsetest::Describe("gateway", microphone);
    std::printf("%s\n%s\n%s\n", pulsetest::Describe(c.speaker, speakers.playing).c_str(),
                pulsetest::Describe(c.quiet, speakers.quiet).c_str(),
                pulsetest::Describe("gateway", microphone).c_str());

    size_t play_warnings = 0, record_warnings = 0;
    const auto log = heard_.Copy(heard_.log);
    for (size_t i = log_before; i < log.size(); ++i) {
      play_warnings += log[i].find("audio_play names no device, the default device is used: " +
                                   std::string(c.play)) != std::string::npos;
      record_warnings += log[i].find("audio_record names no device, the default device is used: " +
                                     std::string(c.record)) != std::string::npos;
    }
    EXPECT_EQ(play_warnings, c.warnings);
    EXPECT_EQ(record_warnings, c.warnings);
    // The microphone was chosen before there was a connection to open it on.
    EXPECT_TRUE(LogWith("start audio record error").empty()) << LogWith("start audio record error")[0];
    KELO_destroy();
  }
}

}  // namespace
}  // namespace p2pmanagertest
