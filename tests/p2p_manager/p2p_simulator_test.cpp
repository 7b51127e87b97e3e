// The peer-to-peer road end to end against the gateway simulator process: its stream rooms take
// the operator's invites, its ffmpeg-made clip reaches the frame callback, its probe answers give
// a latency, and the operator's control data lands in its record.
#include <string>
#include <vector>

#include "gateway_process.h"
#include "p2p_manager_fixture.h"
#include "temp_dir.h"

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
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    out.emplace_back(d.value("user", ""), bytes);
  }
  return out;
}

class P2PSimulatorTest : public P2PManagerTest {
 protected:
  // The simulator with the peer-to-peer streams of gwid_ (its server-mode side sits in a room of its own).
  std::unique_ptr<gwtest::GatewayProcess> StartSimulator(const std::string& streams) {
    const std::string clip = dir_.File("clip.mkv");
    EXPECT_TRUE(gwtest::MakeTestClip(clip, 4));
    auto sim = std::make_unique<gwtest::GatewayProcess>(url_, gwid_ + "-srv", gwid_ + "-srv", clip, dir_.path(),
                                                        std::vector<std::string>{"--p2p", gwid_ + ":" + streams});
    EXPECT_TRUE(sim->WaitJoined());
    return sim;
  }
  // True once every room of the simulator (the gateway's own and its streams') is joined.
  static bool RoomsJoined(const siotest::RoomControl& control, size_t rooms) {
    return Eventually([&] {
      const json state = control.Get("/p2p/state");
      size_t joined = 0;
      for (const json& r : state["rooms"]) joined += r.value("joined", false) ? 1 : 0;
      return joined == rooms;
    });
  }

  testsupport::TempDir dir_;
};

TEST_F(P2PSimulatorTest, ClipFramesReachTheFrameCallbackAndControlDataReachesTheRecord) {
  auto sim = StartSimulator("2,3");
  ASSERT_TRUE(RoomsJoined(sim->control(), 3));
  Init();
  ASSERT_EQ(Connect({2, 3}, {0, 1}), 1);
  ASSERT_TRUE(WaitState(gwid_ + " 2 0 2")) << "slot 0 never connected";
  ASSERT_TRUE(WaitState(gwid_ + " 3 1 2")) << "slot 1 never connected";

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
  ASSERT_TRUE(Eventually([&] { return heard_.Copy(heard_.frames).size() >= 30; }, 20000));
  for (const auto& f : heard_.Copy(heard_.frames)) {
    ASSERT_EQ(f.width, 1280);
    ASSERT_EQ(f.height, 720);
  }
  ASSERT_TRUE(Eventually([&] { return !heard_.Copy(heard_.latencies).empty(); }, 15000)) << "no latency";
  for (const auto& l : heard_.Copy(heard_.latencies)) {
    EXPECT_GE(l.second, 0);
    EXPECT_LT(l.second, 2000) << "latency from the simulator's offsets is far off";
  }

  // Control data goes to the lowest stream's slot and is recorded as the exact printed text.
  const std::string data = "hello";
  ASSERT_EQ(KELO_sendControlData(gwid_.c_str(), data.data(), static_cast<int>(data.size()), 1), 1);
  const std::string expected = "{\n\t\"type\":\t90,\n\t\"body\":\t\"aGVsbG8=\"\n}";
  std::vector<std::string> senders;
  EXPECT_TRUE(Eventually([&] {
    senders.clear();
    for (const auto& t : SimulatorTexts(sim->control())) {
      if (t.second == expected) senders.push_back(t.first);
    }
    return !senders.empty();
  })) << "the control data never reached the simulator";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  senders.clear();
  for (const auto& t : SimulatorTexts(sim->control())) {
    if (t.second == expected) senders.push_back(t.first);
  }
  EXPECT_EQ(senders, std::vector<std::string>({Slot(0)})) << "once, from the slot of the lowest stream";

  // The simulator answers control data with a report of the same body, and a report it sends on
  // request reaches the application decoded too.
  const auto heard_report = [&](const std::string& text) {
    return Eventually([&] {
      for (const std::string& r : heard_.Copy(heard_.reports)) {
        if (r.rfind(gwid_ + "|" + text + "|", 0) == 0) return true;
      }
      return false;
    });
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
  ASSERT_TRUE(Eventually([&] {
    return sim->control().Post("/p2p/invite", {{"user", device_}}).value("ok", false);
  }));
  ASSERT_TRUE(Eventually([&] { return own_link().value("state", 0) == 2; }, 20000))
      << sim->control().Records()["p2p"].dump();
  std::vector<int16_t> pcm(480 * 2, 100);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(KELO_externAudioData(gwid_.c_str(), pcm.data(), static_cast<int>(pcm.size() * 2), 2, 48000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Eventually([&] {
    int64_t frames = 0;
    const json received = own_link().value("received", json::object());
    for (const auto& kv : received.items()) {
      if (kv.value()["kind"] == "audio") frames += kv.value().value("frames", 0);
    }
    return frames > 10;
  })) << own_link().dump();
  EXPECT_TRUE(sim->SanitizerReports().empty());
}

}  // namespace
}  // namespace p2pmanagertest
