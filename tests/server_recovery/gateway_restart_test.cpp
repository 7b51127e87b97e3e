// A gateway that crashes and comes straight back, seen through the exports as an application sees
// it: the testbed's gateway simulator is killed with SIGKILL and started again at once, round after
// round, while the operator stays connected to one of its streams. Every round the window's frames
// must come back within a bound, the states the application was told must end in "connected",
// told only once frames of the new gateway flow, and the operator's audio must reach the new
// gateway. The gateway is killed: a private testbed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registered_init.h"
#include "kelo_remote.h"
#include "room_control.h"
#include "testbed_env.h"
#include "time_scale.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr int kRounds = 5;
constexpr auto kFramesBack = 10s;  // from the kill to the restarted gateway's frames in the window

// What the application's callbacks saw for window 0, with the times they came.
struct Window {
  struct State {
    int state;
    Clock::time_point at;
  };
  std::atomic<int64_t> frames{0};
  std::mutex mutex;
  std::vector<Clock::time_point> frame_times;
  std::vector<State> states;

  std::vector<State> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  // When frame `index` (0 = the first) came; nullopt before it has.
  std::optional<Clock::time_point> FrameTime(int64_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || index >= static_cast<int64_t>(frame_times.size())) return std::nullopt;
    return frame_times[static_cast<size_t>(index)];
  }
  static void OnFrame(void* user, const char*, int32_t, int32_t conn_fd, const unsigned char* data,
                      int32_t width, int32_t height, int64_t) {
    if (conn_fd != 0 || data == nullptr || width <= 0 || height <= 0) return;
    auto* self = static_cast<Window*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frame_times.push_back(Clock::now());
    ++self->frames;
  }
  static void OnState(void* user, const char*, int32_t, int32_t conn_fd, int32_t state) {
    if (conn_fd != 0) return;
    auto* self = static_cast<Window*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->states.push_back({state, Clock::now()});
  }
};

// "1 2 0 2": the states in order.
std::string Text(const std::vector<Window::State>& states) {
  std::ostringstream out;
  for (const auto& s : states) out << s.state << " ";
  return out.str();
}

// The frame that connects a window reaches the frame callback right after the state task is
// posted; a "connected" this much before the first frame (scaled: a loaded sanitizer run has
// been seen 297 ms apart) was told without media.
constexpr auto kConnectedBeforeFrame = 250ms;

// Every "connected" from states[from] on came with frame `first_frame` (the first frame of the
// connection it reports), not before it.
void ExpectConnectedWithFrames(Window& window, size_t from, int64_t first_frame, const std::string& what) {
  const auto frame = window.FrameTime(first_frame);
  ASSERT_TRUE(frame.has_value()) << what;
  const auto states = window.States();
  size_t connected = 0;
  for (size_t i = from; i < states.size(); ++i) {
    if (states[i].state != 2) continue;
    ++connected;
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(*frame - states[i].at);
    EXPECT_LT(early.count(), testsupport::Scaled(kConnectedBeforeFrame).count())
        << what << ": \"connected\" " << early.count() << " ms before the first frame; states "
        << Text(states);
  }
  EXPECT_GE(connected, 1u) << what << ": states " << Text(states);
}

// Opus frames the gateway simulator has received from the operator's audio publication so far.
int64_t OperatorAudioAtGateway(const testsupport::PrivateTestbed& bed, const std::string& device) {
  using siotest::json;
  const json records = siotest::RoomControl(bed.Port("KELO_GATEWAY_CONTROL_PORT")).Records();
  const json state = records.is_object() ? records.value("state", json()) : json();
  const json links = state.is_object() ? state.value("links", json()) : json();
  int64_t frames = 0;
  for (const json& link : links.is_array() ? links : json::array()) {
    if (!link.is_object() || link.value("user", "") != device || link.value("direction", "") != "pub")
      continue;
    const json received = link.value("received", json());
    if (!received.is_object()) continue;
    for (const auto& [track, counts] : received.items()) {
      if (counts.is_object() && counts.value("kind", "") == "audio")
        frames += counts.value("frames", int64_t{0});
    }
  }
  return frames;
}

// The gateway's id, which is also its room and its user in the room.
std::string GatewayId() { return "gw-restart-" + std::to_string(getpid()); }

// The testbed with the gateway simulator as gateway gwid (the launcher reads these variables).
std::unique_ptr<testsupport::PrivateTestbed> StartTestbed(const std::string& gwid) {
  setenv("KELO_GATEWAY_ROOM", gwid.c_str(), 1);
  setenv("KELO_GATEWAY_USER", gwid.c_str(), 1);
  setenv("KELO_GATEWAY_CHANNELS", "track_video0,track_audio0", 1);
  auto bed = std::make_unique<testsupport::PrivateTestbed>("mosquitto,sim,room,gateway");
  unsetenv("KELO_GATEWAY_ROOM");
  unsetenv("KELO_GATEWAY_USER");
  unsetenv("KELO_GATEWAY_CHANNELS");
  return bed;
}

TEST(GatewayRestart, KilledAndRestartedAtOnceStreamsAgainEveryRound) {
  const std::string gwid = GatewayId();
  auto bed = StartTestbed(gwid);
  ASSERT_TRUE(bed->ok());
  const std::string device = "op-restart-" + std::to_string(getpid());
  const std::string config =
      "{\"device_id\":\"" + device +
      "\",\"device_name\":\"restart test\",\"cloud_mode\":\"private\",\"sdk_mode\":\"server\","
      "\"server_ip\":\"127.0.0.1\",\"server_port\":" +
      bed->Value("KELO_MQTT_PORT") +
      ",\"max_streams\":1,\"mqtt_timeout\":3000,\"rtc_server_ip\":\"127.0.0.1\"," +
      "\"rtc_server_port\":" + bed->Value("KELO_ROOM_PORT") + ",\"audio_enable\":1}";
  Window window;  // outlives the library's callbacks
  ASSERT_EQ(testsupport::InitRegistered(config), 1);
  struct Session {
    ~Session() { KELO_destroy(); }
  } session;
  KELO_registerRemoteFrameCallback(&window, &Window::OnFrame, 0);
  KELO_registerOnState(&window, &Window::OnState);
  int streams[] = {0};
  int windows[] = {0};
  ASSERT_EQ(KELO_connect(gwid.c_str(), "", 1, streams, windows), 1);
  ASSERT_TRUE(WaitUntil([&] { return window.frames >= 30; }, 20s)) << "no frames before the first kill";
  ASSERT_TRUE(WaitUntil([&] { return !window.States().empty() && window.States().back().state == 2; }, 5s))
      << Text(window.States());
  ExpectConnectedWithFrames(window, 0, 0, "first connection");

  std::vector<double> recovery_s;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string what = "round " + std::to_string(round);
    const size_t states_before = window.States().size();
    const auto killed = Clock::now();
    ASSERT_EQ(bed->Command("signal gateway KILL"), 0) << what;
    ASSERT_EQ(bed->Command("start gateway"), 0) << what;
    // Frames decoded before the kill may still be on their way: count from the restart on.
    const int64_t at_restart = window.frames.load();
    const bool back = WaitUntil([&] { return window.frames >= at_restart + 15; }, kFramesBack);
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    recovery_s.push_back(back ? seconds : -1);
    std::cout << what << ": frames back " << (back ? "after " + std::to_string(seconds) + " s" : "never")
              << ", states " << Text(window.States()) << std::endl;
    ASSERT_TRUE(back) << what << ": no frames within "
                      << std::chrono::duration_cast<std::chrono::seconds>(kFramesBack).count()
                      << " s of the kill; states " << Text(window.States());
    // Frames flow, so the last state the application heard is "connected", told with the new
    // gateway's frames and not before them.
    ASSERT_TRUE(WaitUntil([&] { return window.States().back().state == 2; }, 5s))
        << what << ": " << Text(window.States());
    ExpectConnectedWithFrames(window, states_before, at_restart, what);
    // Frames go on: the window is not left with a connection about to be torn down.
    const int64_t now = window.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return window.frames >= now + 30; }, 10s)) << what;
    // The operator's audio reaches the new gateway too. Here the gateway simulator is also the
    // media server its room's publications go to, so the operator's sending connection dies with it
    // and comes back only once it has been found dead (about 8 s) and published again; on a loaded
    // machine an attempt that finds the new gateway not yet answering adds a monitor round.
    const bool audio = WaitUntil([&] { return OperatorAudioAtGateway(*bed, device) >= 50; }, 30s);
    std::cout << what << ": operator audio at the gateway "
              << (audio ? "after " +
                              std::to_string(std::chrono::duration<double>(Clock::now() - killed).count()) +
                              " s"
                        : "never")
              << std::endl;
    EXPECT_TRUE(audio) << what << ": the gateway's links "
                       << siotest::RoomControl(bed->Port("KELO_GATEWAY_CONTROL_PORT"))
                              .Records()
                              .value("state", siotest::json())
                              .dump();
  }
  std::cout << "recovery times (s):";
  for (double s : recovery_s) std::cout << " " << s;
  std::cout << std::endl;
}

}  // namespace
