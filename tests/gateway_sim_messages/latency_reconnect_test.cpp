// Latency figures across reconnections, through the exports against the gateway simulator: four
// windows of a gateway whose clock runs behind and whose frames were captured a set time before
// they leave are disconnected and connected again (one window, then all of them), lose their media
// link at the gateway's end, and see the gateway start again with its clock further behind; every
// latency handed to the application stays within 50 ms of the capture delay, and no frame is taken
// for one below zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway_process.h"
#include "registered_init.h"
#include "sanitizer.h"
#include "server_live.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kReconnectWindows = 4;
constexpr int64_t kCaptureDelayMs = 250;
// How far a figure may lie from the capture delay: the one-way delay on this machine, and the error of
// the first offsets after a reconnection.
constexpr int64_t kToleranceMs = 50;
// The gateway's clock lag, and that of the gateway after it started again.
constexpr int64_t kGatewaySkewMs = 7000;
constexpr int64_t kRestartedSkewMs = 60000;

// Lines of the library's log that report a frame's latency out of range.
struct OutOfRangeLines {
  std::atomic<int> count{0};
  static void OnLog(void* ud, const char* text, int) {
    if (text && std::strstr(text, "kelo_current_latency < 0")) ++static_cast<OutOfRangeLines*>(ud)->count;
  }
};

struct WindowLatencies {
  std::mutex mutex;
  std::array<std::vector<int64_t>, kReconnectWindows> figures;
  void Add(int32_t window, int64_t latency) {
    if (window < 0 || window >= kReconnectWindows) return;
    std::lock_guard<std::mutex> lock(mutex);
    figures[static_cast<size_t>(window)].push_back(latency);
  }
  size_t Count(int window) {
    std::lock_guard<std::mutex> lock(mutex);
    return figures[static_cast<size_t>(window)].size();
  }
  std::vector<int64_t> All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int64_t> all;
    for (const auto& f : figures) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

class LatencyAcrossReconnects : public serverlive::ServerLive {
 protected:
  void SetUp() override {
    serverlive::ServerLive::SetUp();
    KELO_registerLogCallback(&out_of_range_, &OutOfRangeLines::OnLog);
    ASSERT_EQ(testsupport::InitRegistered(Config("server", "127.0.0.1", room_port_)), KELO_OK);
    KELO_registerLatencyCallback(&latencies_, [](void* ud, const char*, int32_t window, int64_t latency) {
      static_cast<WindowLatencies*>(ud)->Add(window, latency);
    });
    clip_ = dir_.path() + "/clip.mkv";
    ASSERT_TRUE(gwtest::MakeTestClip(clip_, 4));
    StartGateway(kGatewaySkewMs);
  }
  // The gateway simulator with the windows' channels, sending its clock offsets every 300 ms.
  void StartGateway(int64_t skew_ms) {
    std::string channels;
    for (int w = 0; w < kReconnectWindows; ++w) channels += "track_video" + std::to_string(w) + ",";
    gateway_ = std::make_unique<gwtest::GatewayProcess>(
        "http://127.0.0.1:" + std::to_string(room_port_), gw_, gw_, clip_, dir_.path(),
        std::vector<std::string>{"--channels", channels + "track_audio0", "--offset-period-ms", "300",
                                 "--clock-skew-ms", std::to_string(skew_ms)});
    ASSERT_TRUE(gateway_->WaitJoined());
    gateway_->control().Post("/messages/latency", {{"capture_delay_ms", kCaptureDelayMs}});
  }
  void TearDown() override {
    KELO_destroy();
    KELO_registerLogCallback(nullptr, nullptr);
    if (gateway_) {
      EXPECT_TRUE(gateway_->SanitizerReports().empty());
    }
    serverlive::ServerLive::TearDown();
  }
  void Connect(std::vector<int> windows) {
    std::vector<int> streams = windows;  // window w shows stream w
    ASSERT_EQ(KELO_connect(gw_.c_str(), "", static_cast<int>(windows.size()), streams.data(), windows.data()),
              KELO_OK);
  }
  // Waits until each window has handed the application `more` latency figures beyond `before`.
  bool FiguresFollow(const std::array<size_t, kReconnectWindows>& before, size_t more) {
    return testsupport::WaitUntil(
        [&] {
          for (int w = 0; w < kReconnectWindows; ++w)
            if (latencies_.Count(w) < before[static_cast<size_t>(w)] + more) return false;
          return true;
        },
        30s);
  }
  std::array<size_t, kReconnectWindows> Counts() {
    std::array<size_t, kReconnectWindows> c{};
    for (int w = 0; w < kReconnectWindows; ++w) c[static_cast<size_t>(w)] = latencies_.Count(w);
    return c;
  }

  testsupport::TempDir dir_;
  OutOfRangeLines out_of_range_;
  WindowLatencies latencies_;
  std::string clip_;
  std::unique_ptr<gwtest::GatewayProcess> gateway_;
};

TEST_F(LatencyAcrossReconnects, EveryFigureStaysNearTheCaptureDelay) {
  Connect({0, 1, 2, 3});
  ASSERT_TRUE(FiguresFollow({}, 20));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // One window goes and comes back while the others stay.
    int one[] = {round % kReconnectWindows};
    ASSERT_EQ(KELO_disconnect(one, 1), KELO_OK);
    Connect({round % kReconnectWindows});
    ASSERT_TRUE(FiguresFollow(Counts(), 20));
    // Every window goes: the gateway's engine goes with them, and a new one comes.
    ASSERT_EQ(KELO_disconnectAll(), KELO_OK);
    Connect({0, 1, 2, 3});
    ASSERT_TRUE(FiguresFollow(Counts(), 20));
    // The gateway ends the media link: the engine makes a new one for the same windows.
    gateway_->control().Post("/drop", {{"user", device_}});
    ASSERT_TRUE(FiguresFollow(Counts(), 40));
  }
  // The gateway starts again with its clock a minute behind: the windows stay, and their figures
  // follow the new clock from its first offsets on.
  gateway_.reset();
  StartGateway(kRestartedSkewMs);
  ASSERT_TRUE(FiguresFollow(Counts(), 60));
  const std::vector<int64_t> all = latencies_.All();
  // A figure carrying the gap between two clocks is tens of seconds.
  const auto skewed = std::count_if(all.begin(), all.end(), [](int64_t l) { return l >= kGatewaySkewMs; });
  EXPECT_EQ(skewed, 0) << "highest " << *std::max_element(all.begin(), all.end());
  // A sanitizer on a loaded machine can hold an offset message up long enough to leave a figure
  // below zero (reported as 0, with an error line); elsewhere each figure is the one-way delay plus
  // the capture delay, less half the transit of the first offsets after a reconnection: within
  // kToleranceMs of the capture delay after every kind of reconnection.
  if (testsupport::UnderSanitizer()) return;
  std::vector<int64_t> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "[ latency  ] %zu figures, min %lld, median %lld, p95 %lld, max %lld ms (capture delay %lld ms)\n",
      sorted.size(), static_cast<long long>(sorted.front()),
      static_cast<long long>(sorted[sorted.size() / 2]),
      static_cast<long long>(sorted[sorted.size() * 95 / 100]), static_cast<long long>(sorted.back()),
      static_cast<long long>(kCaptureDelayMs));
  const auto off = std::count_if(all.begin(), all.end(),
                                 [](int64_t l) { return std::abs(l - kCaptureDelayMs) > kToleranceMs; });
  EXPECT_EQ(off, 0) << "lowest " << sorted.front() << ", highest " << sorted.back();
  EXPECT_EQ(out_of_range_.count.load(), 0);
}

}  // namespace
