// A gateway's stream shown in an X11 window on the test's own Xvfb, in both modes, against the
// gateway simulator: each time the window's connection is made anew (the application's disconnect
// and connect, the gateway's process restarted, the gateway closing the connection) the window is
// drawn into again, not only the frame callback fed, and soon after the reconnection's first frame:
// a watcher reads the window every few milliseconds and notes when its pictures first change after
// the frame callback's first frame of the new connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "kelo_remote.h"
#include "strova_api.h"
#include "testbed_screen_fixture.h"
#include "time_scale.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr int kWidth = 320, kHeight = 180;
// From the first frame of a new connection to the window showing it; a loaded machine's scale on top.
constexpr auto kRedrawBound = 1s;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using x11test::SessionMode;

class WindowReconnect : public ::testing::TestWithParam<SessionMode>,
                        protected x11test::TestbedScreenFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpScreenAndTestbed());
    gwid_ = std::string("gwrewin") + GetParam().name + std::to_string(getpid());
    ASSERT_TRUE(gwtest::MakeTestClip(dir_.File("clip.mkv"), 4));
    if (GetParam().p2p) RtcSetDefaultTurnRelay("localhost", 9922, "relayuser", "relaysecret77");
    ASSERT_NO_FATAL_FAILURE(StartGateway());

    const std::string config =
        "{\"device_id\":\"op-rewin-" + std::to_string(getpid()) +
        "\",\"device_name\":\"window test\",\"cloud_mode\":\"private\",\"sdk_mode\":\"" +
        std::string(GetParam().p2p ? "p2p" : "server") +
        "\",\"server_ip\":\"127.0.0.1\",\"server_port\":" + std::to_string(mqtt_port_) +
        ",\"rtc_server_ip\":\"127.0.0.1\",\"rtc_server_port\":" + std::to_string(room_port_) +
        ",\"max_streams\":1,\"mqtt_timeout\":3000}";
    ASSERT_EQ(KELO_initJson(config.c_str()), 1);
    initialised_ = true;
    KELO_registerRemoteFrameCallback(
        this,
        [](void* ud, const char*, int32_t, int32_t slot, const unsigned char* data, int32_t, int32_t,
           int64_t) {
          if (!data || slot != 0) return;
          auto* self = static_cast<WindowReconnect*>(ud);
          self->frames_++;
          int64_t none = 0;
          self->first_frame_ns_.compare_exchange_strong(none, NowNs());
        },
        0);
    KELO_registerOnState(this, [](void* ud, const char*, int32_t, int32_t slot, int32_t state) {
      if (slot != 0) return;
      auto* self = static_cast<WindowReconnect*>(ud);
      self->state_ = state;
      if (state != 2) {
        // The frames of a connection still to come are the new ones.
        self->first_frame_ns_ = 0;
        self->downs_++;
      }
    });
    window_ = screen_->CreateWindow(kWidth, kHeight);
    int slots[] = {0};
    void* windows[] = {window_};
    KELO_setWindows(slots, windows, 1);
  }

  void TearDown() override {
    if (initialised_) KELO_destroy();
    if (gateway_) {
      EXPECT_TRUE(gateway_->SanitizerReports().empty());
    }
  }

  // The simulator with the gateway's stream 0: on its peer-to-peer side (its server-mode side sits
  // in a room of its own), or published in the gateway's room.
  void StartGateway() {
    if (GetParam().p2p) {
      gateway_ = std::make_unique<gwtest::GatewayProcess>(RoomUrl(), gwid_ + "-srv", gwid_ + "-srv",
                                                          dir_.File("clip.mkv"), dir_.path(),
                                                          std::vector<std::string>{"--p2p", gwid_ + ":0"});
    } else {
      gateway_ = std::make_unique<gwtest::GatewayProcess>(
          RoomUrl(), gwid_, gwid_, dir_.File("clip.mkv"), dir_.path(),
          std::vector<std::string>{"--channels", "track_video0", "--mqtt-port", std::to_string(mqtt_port_)});
    }
    ASSERT_TRUE(gateway_->WaitJoined());
  }

  int Connect() {
    int streams[] = {0};
    int slots[] = {0};
    return KELO_connect(gwid_.c_str(), "", 1, streams, slots);
  }

  // Frames reach the application, and the window shows the clip and goes on changing with it:
  // a picture read once frames flow is followed by another one (the clip moves).
  void ExpectDrawn(const char* when) {
    SCOPED_TRACE(when);
    const int before = frames_.load();
    ASSERT_TRUE(WaitUntil([&] { return state_.load() == 2 && frames_.load() > before + 30; }, 30s))
        << "slot state " << state_.load() << ", frames " << frames_.load() - before;
    const std::vector<uint8_t> seen = screen_->ReadI420(window_, kWidth, kHeight);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<uint8_t> now = screen_->ReadI420(window_, kWidth, kHeight);
          return ShowsClip(window_) && !now.empty() && now != seen;
        },
        15s))
        << "the window is not drawn into, though " << frames_.load() - before << " frames came";
  }

  // Runs the reconnection, the window read all along; the time from the frame callback's first frame
  // after the window's connection went down (a state other than connected beyond the downs_before-th)
  // to the window's first picture of the clip that differs from the one before it. The window must
  // then go on being drawn into.
  void ExpectRedrawnSoon(const char* when, int downs_before, const std::function<void()>& reconnect) {
    SCOPED_TRACE(when);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> drawn_ns{0}, frame_ns{0};
    std::thread watcher([&] {
      std::vector<uint8_t> last = screen_->ReadI420(window_, kWidth, kHeight);
      while (!stop.load()) {
        std::vector<uint8_t> now = screen_->ReadI420(window_, kWidth, kHeight);
        const int64_t at = NowNs();
        // A frame of the new connection came before this picture was read.
        const int64_t first = downs_.load() > downs_before ? first_frame_ns_.load() : 0;
        if (first != 0 && now != last && ShowsClip(window_)) {
          frame_ns = first;
          drawn_ns = at;
          return;
        }
        last = std::move(now);
        std::this_thread::sleep_for(2ms);
      }
    });
    reconnect();
    const bool drawn = WaitUntil([&] { return drawn_ns.load() != 0; }, 30s);
    stop = true;
    watcher.join();
    ASSERT_TRUE(drawn) << "the window is not drawn into after the reconnection, frames " << frames_.load();
    const double redraw_ms = static_cast<double>(drawn_ns.load() - frame_ns.load()) / 1e6;
    std::printf("[ redraw   ] %s (%s): %.0f ms after the first frame\n", when, GetParam().name, redraw_ms);
    EXPECT_LE(redraw_ms, static_cast<double>(testsupport::Scaled(kRedrawBound).count())) << "ms";
    ASSERT_NO_FATAL_FAILURE(ExpectDrawn(when));
  }

  std::string gwid_;
  std::unique_ptr<gwtest::GatewayProcess> gateway_;
  bool initialised_ = false;
  void* window_ = nullptr;
  std::atomic<int> frames_{0};
  std::atomic<int> state_{0};
  std::atomic<int> downs_{0};  // states other than connected heard
  // Steady clock of the first frame after the last state other than connected (0: none yet).
  std::atomic<int64_t> first_frame_ns_{0};
};

TEST_P(WindowReconnect, TheWindowIsDrawnAgainAfterTheApplicationsDisconnectAndConnect) {
  ASSERT_EQ(Connect(), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectDrawn("first connection"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("reconnection " + std::to_string(round));
    int slots[] = {0};
    const int downs = downs_.load();
    ASSERT_EQ(KELO_disconnect(slots, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return state_.load() == 0; }, 10s));
    ASSERT_NO_FATAL_FAILURE(
        ExpectRedrawnSoon("after disconnect and connect", downs, [&] { ASSERT_EQ(Connect(), 1); }));
  }
}

TEST_P(WindowReconnect, TheWindowIsDrawnAgainAfterTheGatewayRestarts) {
  ASSERT_EQ(Connect(), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectDrawn("first connection"));
  const int downs = downs_.load();
  gateway_->process().KillAndWait(SIGKILL);
  gateway_.reset();
  ASSERT_TRUE(WaitUntil([&] { return state_.load() == 0; }, 30s)) << "the gateway's loss never noticed";
  ASSERT_NO_FATAL_FAILURE(ExpectRedrawnSoon("after the gateway's restart", downs, [&] { StartGateway(); }));
}

TEST_P(WindowReconnect, TheWindowIsDrawnAgainAfterTheGatewayDropsTheConnection) {
  ASSERT_EQ(Connect(), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectDrawn("first connection"));
  const int downs = downs_.load();
  ASSERT_NO_FATAL_FAILURE(ExpectRedrawnSoon("after the drop", downs, [&] {
    if (GetParam().p2p) {
      ASSERT_EQ(gateway_->control().Post("/p2p/drop", {{"stream", "0"}})["count"], 1);
    } else {
      // The operator's receiving connection at the gateway.
      const auto records = gateway_->control().Records();
      std::string user;
      for (const auto& link : records["state"]["links"]) {
        if (link["direction"] == "sub") user = link["user"];
      }
      ASSERT_FALSE(user.empty()) << records["state"].dump();
      ASSERT_EQ(gateway_->control().Post("/drop", {{"user", user}, {"direction", "sub"}})["count"], 1);
    }
    ASSERT_TRUE(WaitUntil([&] { return downs_.load() > downs; }, 30s)) << "the drop never noticed";
  }));
}

INSTANTIATE_TEST_SUITE_P(BothModes, WindowReconnect,
                         ::testing::Values(SessionMode{"server", false}, SessionMode{"p2p", true}),
                         x11test::SessionModeName);

}  // namespace
