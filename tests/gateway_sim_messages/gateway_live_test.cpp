// A library initialised in server mode, connected through the exports to the gateway simulator
// with the testbed's broker, service simulator and room server: control data by each transport
// and the zoom rectangle reach the simulator, its reports on each carrier reach the callbacks, its
// frames reach the frame callback, and the latency figures follow its echo delay, its skewed clock
// and the one-way delay its frames carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <mutex>

#include "registered_init.h"
#include "common/sdk_logger.h"
#include "gateway_process.h"
#include "hex_text.h"
#include "sanitizer.h"
#include "server_live.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using serverlive::json;
using testsupport::WaitUntil;

struct Calls {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::vector<int32_t> echo_rtts;        // all-latency calls of echoes (-1, -1, -1, rtt)
  std::vector<int64_t> latencies;        // latency callback
  std::vector<int64_t> frame_latencies;  // latency_avg of all-latency calls of frames
  int frames = 0;
  int width = 0, height = 0;
  std::map<std::string, int> sizes;  // frames with data by "WxH"
  std::thread::id frame_thread;
  template <typename F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }
  bool HasReport(const std::string& line) {
    return With([&] { return std::find(reports.begin(), reports.end(), line) != reports.end(); });
  }
};

class LiveGatewayMessages : public serverlive::ServerLive {
 protected:
  void Start(const std::string& extra) {
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_, extra)), 1);
    KELO_registerReportDataCallback(&calls_, [](void* ud, const char* sender, const char* body,
                                                int32_t length, bool) {
      auto* c = static_cast<Calls*>(ud);
      c->With([&] { c->reports.push_back(std::string("data ") + sender + " " + std::string(body, length)); });
    });
    Server()->user_report_cb = {
        &calls_, [](void* ud, const char* body, const char* sender, int32_t length) {
          auto* c = static_cast<Calls*>(ud);
          c->With(
              [&] { c->reports.push_back(std::string("user ") + sender + " " + std::string(body, length)); });
        }};
    KELO_registerAllLatencyCallback(
        &calls_, [](void* ud, const char*, int32_t, int64_t avg, int64_t, int64_t, int32_t crtt) {
          auto* c = static_cast<Calls*>(ud);
          c->With([&] { avg == -1 ? c->echo_rtts.push_back(crtt) : c->frame_latencies.push_back(avg); });
        });
    KELO_registerLatencyCallback(&calls_, [](void* ud, const char*, int32_t, int64_t latency) {
      auto* c = static_cast<Calls*>(ud);
      c->With([&] { c->latencies.push_back(latency); });
    });
    KELO_registerRemoteFrameCallback(
        &calls_,
        [](void* ud, const char*, int32_t, int32_t, const unsigned char* data, int32_t w, int32_t h,
           int64_t) {
          auto* c = static_cast<Calls*>(ud);
          c->With([&] {
            if (data) ++c->frames;
            if (data) ++c->sizes[std::to_string(w) + "x" + std::to_string(h)];
            c->width = w;
            c->height = h;
            c->frame_thread = std::this_thread::get_id();
          });
        },
        0);
    clip_ = dir_.path() + "/clip.mkv";
    ASSERT_TRUE(gwtest::MakeTestClip(clip_, 4));
    gateway_ = std::make_unique<gwtest::GatewayProcess>(
        "http://127.0.0.1:" + std::to_string(room_port_), gw_, gw_, clip_, dir_.path(),
        std::vector<std::string>{"--channels", "track_video0,track_audio0", "--mqtt-port",
                                 std::to_string(mqtt_port_)});
    ASSERT_TRUE(gateway_->WaitJoined());
    int streams[] = {0};
    int windows[] = {0};
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", 1, streams, windows), 1);
    ASSERT_TRUE(WaitUntil([&] { return calls_.With([&] { return calls_.frames > 5; }); }, 20s));
  }
  void TearDown() override {
    SdkLogger::Instance().set_data_transport(0);
    KELO_destroy();
    if (gateway_) {
      EXPECT_TRUE(gateway_->SanitizerReports().empty());
    }
    serverlive::ServerLive::TearDown();
  }
  json Messages() { return gateway_->control().Get("/messages"); }
  bool WaitMessage(const char* kind, const std::function<bool(const json&)>& pred) {
    return WaitUntil(
        [&] {
          const json m = Messages();
          if (!m.contains(kind)) return false;
          for (const auto& e : m[kind])
            if (pred(e)) return true;
          return false;
        },
        15s);
  }

  testsupport::TempDir dir_;
  std::string clip_;
  Calls calls_;
  std::unique_ptr<gwtest::GatewayProcess> gateway_;
};

TEST_F(LiveGatewayMessages, ControlDataEachTransportZoomAndReportsOnEachCarrier) {
  Start("\"data_transport\":0");
  EXPECT_EQ(calls_.With([&] { return calls_.frame_thread; }) != std::this_thread::get_id(), true);
  EXPECT_EQ(calls_.With([&] { return calls_.width; }), 1280);
  EXPECT_EQ(calls_.With([&] { return calls_.height; }), 720);

  // The "connected" report names a session the simulator announced for stream 0 over MQTT (it
  // announces a new one for every announcement of the operator's streams).
  const auto announced = [&] {
    std::set<std::string> ids;
    const json messages = Messages();
    for (const auto& e : messages["sent"]) {
      const json m = json::parse(e.value("text", ""), nullptr, false);
      if (e.value("carrier", -1) == 2 && m.is_object() && m.value("type", -1) == 2 &&
          m.value("streamId", -1) == 0)
        ids.insert(m.value("sessionId", ""));
    }
    return ids;
  };
  const auto connected_sessions = [&] {
    std::vector<std::string> ids;
    for (const auto& r : FromDevice(9)) {
      const json m = json::parse(r.msg, nullptr, false);
      if (m.is_object() && m.contains("MediaInfo") && m["MediaInfo"].value("Type", -1) == 0)
        ids.push_back(m["MediaInfo"].value("SessionId", ""));
    }
    return ids;
  };
  // (The simulator notes what it sent after sending it: the report may come first.)
  std::vector<std::string> reported;
  std::set<std::string> sessions;
  EXPECT_TRUE(WaitUntil(
      [&] {
        reported = connected_sessions();
        sessions = announced();
        return !reported.empty() && std::all_of(reported.begin(), reported.end(), [&](const std::string& id) {
          return sessions.count(id) == 1 && id.rfind(gw_ + "-s0-", 0) == 0;
        });
      },
      15s))
      << "connected reports: " << json(reported).dump() << ", announced: " << json(sessions).dump();

  for (int transport : {0, 1, 2}) {
    SCOPED_TRACE(transport);
    SdkLogger::Instance().set_data_transport(transport);
    const std::string data = std::string("ctl\x00\x01", 5) + std::to_string(transport) + "\xff";
    EXPECT_EQ(KELO_sendControlData(gw_.c_str(), data.data(), static_cast<int>(data.size()), 1), 1);
    EXPECT_TRUE(WaitMessage("control", [&](const json& e) {
      return e.value("carrier", -1) == transport && e.value("hex", "") == Hex(data);
    }));
    // The simulator answers each with a type-91 report of the same bytes, on the same carrier.
    EXPECT_TRUE(WaitUntil([&] { return calls_.HasReport("data " + gw_ + " " + data); }, 15s));
  }

  EXPECT_EQ(KELO_digitalResize(gw_.c_str(), 0, 1, 2, 3, 4, 640, 480), 1);
  EXPECT_TRUE(WaitMessage("received", [&](const json& e) {
    const json m = json::parse(e.value("text", ""), nullptr, false);
    return e.value("carrier", -1) == 1 && m.is_object() && m.value("report", -1) == 10 &&
           m.value("height", 0) == 640 && m.value("width", 0) == 480 && m.value("x2", 0) == 3;
  }));

  for (int carrier : {0, 1, 2}) {
    SCOPED_TRACE(carrier);
    const std::string user_body = "user" + std::to_string(carrier);
    const std::string data_body = "data" + std::to_string(carrier);
    gateway_->control().Post(
        "/messages/report", {{"user", device_}, {"carrier", carrier}, {"type", 21}, {"hex", Hex(user_body)}});
    gateway_->control().Post(
        "/messages/report", {{"user", device_}, {"carrier", carrier}, {"type", 91}, {"hex", Hex(data_body)}});
    EXPECT_TRUE(WaitUntil([&] { return calls_.HasReport("user " + gw_ + " " + user_body); }, 15s));
    EXPECT_TRUE(WaitUntil([&] { return calls_.HasReport("data " + gw_ + " " + data_body); }, 15s));
  }
}

TEST_F(LiveGatewayMessages, LatencyFollowsTheEchoDelayTheSkewedClockAndTheOneWayDelay) {
  // Probes by MQTT once the simulator's version tag is known, echoed 100 ms later.
  Start("\"data_transport\":2");
  gateway_->control().Post("/messages/latency", {{"echo_delay_ms", 100}});
  ASSERT_TRUE(WaitMessage("probes", [](const json& e) { return e.value("carrier", -1) == 2; }));
  // On purpose: echoes of probes made before the delay was set, which may still be on their way, land.
  std::this_thread::sleep_for(600ms);
  calls_.With([&] { calls_.echo_rtts.clear(); });
  ASSERT_TRUE(WaitUntil([&] { return calls_.With([&] { return calls_.echo_rtts.size() >= 3; }); }, 15s));
  calls_.With([&] {
    for (size_t i = 0; i < calls_.echo_rtts.size(); ++i) EXPECT_GE(calls_.echo_rtts[i], 100);
    // The probe's way through the broker and back adds little on an idle host; a loaded two-core
    // machine under a sanitizer has added more than a second to single echoes. The fastest echo
    // shows the delay was applied once: held to 300 ms (scaled for the run) above it.
    const int fastest = *std::min_element(calls_.echo_rtts.begin(), calls_.echo_rtts.end());
    EXPECT_LE(fastest, 100 + testsupport::ScaledMs(300));
  });

  // The gateway's clock runs 7000 ms behind; its frames were captured 250 ms before they leave.
  gateway_->control().Post(
      "/messages/latency",
      {{"skew_ms", 7000}, {"capture_delay_ms", 250}, {"offset_period_ms", 300}, {"offset_carrier", 0}});
  ASSERT_TRUE(WaitUntil([&] { return Server()->latency_window(0).offset_loop == 7000; }, 15s));
  // On purpose: the figures settle for 2 s, then those of 1 s are looked at.
  std::this_thread::sleep_for(2s);
  calls_.With([&] { calls_.latencies.clear(); });
  std::this_thread::sleep_for(1s);
  const std::vector<int64_t> latencies = calls_.With([&] { return calls_.latencies; });
  ASSERT_GE(latencies.size(), 10u);
  // The one-way delay, less half the offsets' own transit, plus the local send, the receiver's
  // jitter buffer and the decode: well below the 7000 ms skew the figure must not carry. A sanitizer
  // on a loaded machine stretches the local part past any useful bound, and an offset held up on
  // its way there can leave a frame's figure below zero (reported as 0, with an error line), so
  // there the middle figure is held to the lower bound and no figure may carry the skew.
  if (testsupport::UnderSanitizer()) {
    std::vector<int64_t> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[sorted.size() / 2], 240) << testing::PrintToString(latencies);
    // A figure that carried the skew would be at least 7000 ms plus the delay; seconds of local
    // delay alone have been seen there.
    EXPECT_LT(sorted.back(), 7000) << testing::PrintToString(latencies);
  } else {
    for (int64_t l : latencies) {
      EXPECT_GE(l, 240);
      EXPECT_LE(l, 450);
    }
  }
  // The vcct reports reach the simulator over the data channel, with the frames' NTP time, at
  // most five a second (counted over the last three seconds).
  const json m = Messages();
  std::vector<int64_t> vcct_times;
  for (const auto& e : m["received"]) {
    const json r = json::parse(e.value("text", ""), nullptr, false);
    if (e.value("carrier", -1) == 0 && r.is_object() && r.value("type", -1) == 60) {
      vcct_times.push_back(e.value("time", int64_t{0}));
      EXPECT_GT(r.value("ntp", int64_t{0}), 0);
    }
  }
  ASSERT_GE(vcct_times.size(), 5u);
  const int64_t last = vcct_times.back();
  const auto recent =
      std::count_if(vcct_times.begin(), vcct_times.end(), [&](int64_t t) { return t > last - 3000; });
  EXPECT_GE(recent, 10);
  EXPECT_LE(recent, 16);
}

// The simulator switches its clip from 1280x720 to 1920x1080: the frame callback keeps the first
// size, or follows the frames' own with "disable_up_sample" 1.
struct SwitchCase {
  int disable_up_sample;
  const char* size_after;
};

class LiveClipSwitch : public LiveGatewayMessages, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(LiveClipSwitch, FramesAfterTheSwitchAtTheFirstSizeOrTheirOwn) {
  const SwitchCase row = GetParam();
  Start("\"data_transport\":0,\"disable_up_sample\":" + std::to_string(row.disable_up_sample));
  const std::string full = dir_.path() + "/clip1080.mkv";
  ASSERT_TRUE(gwtest::MakeTestClip(full, 4, "1920x1080"));
  calls_.With([&] { EXPECT_EQ(calls_.sizes, (std::map<std::string, int>{{"1280x720", calls_.frames}})); });

  const json switched = gateway_->control().Post("/switch", {{"file", full}});
  ASSERT_TRUE(switched.value("ok", false)) << switched.dump();
  // The subscribed link follows the switch; the frames after it come at the row's size.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json records = gateway_->control().Records();
        for (const auto& link : records["state"]["links"])
          if (link.value("direction", "") == "sub" && link.value("clip", 0) == 1) return true;
        return false;
      },
      10s))
      << gateway_->control().Records()["state"].dump();
  const int before = calls_.With([&] { return calls_.sizes[row.size_after]; });
  ASSERT_TRUE(WaitUntil(
      [&] { return calls_.With([&] { return calls_.sizes[row.size_after] - before >= 30; }); }, 20s))
      << "frames at " << row.size_after
      << " after the switch: " << calls_.With([&] { return calls_.sizes[row.size_after]; }) - before;
  const auto sizes = calls_.With([&] { return calls_.sizes; });
  for (const auto& kv : sizes) {
    EXPECT_TRUE(kv.first == "1280x720" || kv.first == row.size_after) << kv.first;
  }
  EXPECT_EQ(calls_.With([&] { return calls_.width; }), row.disable_up_sample == 1 ? 1920 : 1280);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LiveClipSwitch,
                         ::testing::Values(SwitchCase{0, "1280x720"}, SwitchCase{1, "1920x1080"}),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) {
                           return info.param.disable_up_sample == 1 ? "OwnSize" : "FirstSize";
                         });

}  // namespace
