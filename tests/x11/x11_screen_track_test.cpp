// The screen track capturing an X screen (Xvfb, the test's own) that shows a known picture: the
// engine's desktop manager lists the server's monitors, with name and geometry, ahead of the
// virtual screens; the chosen monitor's picture arrives at the far end (the media-source program in
// another process); a monitor removed while captured ends its capture with a log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "IMediaDesktopManager.h"
#include "base/RunLoop.h"
#include "far_end.h"
#include "log_lines.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "track/VideoScreenTrack.h"
#include "wait_until.h"
#include "x11_screen.h"
#include "xvfb_server.h"

using namespace tracktest;

namespace {

constexpr int kScreenWidth = 640, kScreenHeight = 480;

class ScreenTrackOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "Xvfb did not start";
    scope = std::make_unique<testsupport::DisplayScope>(server.display());
    screen = std::make_unique<x11test::Screen>(server.display());
    ASSERT_TRUE(screen->ok());
    screen->ShowPicture(picture, kScreenWidth, kScreenHeight);
  }
  // Polls the far end's last decoded picture of the ssrc until it is w × h and matches expected at
  // 30 dB or better; the best PSNR seen.
  double farMatch(uint32_t ssrc, int w, int h, const std::vector<uint8_t>& expected) {
    double best = 0;
    testsupport::WaitUntil(
        [&] {
          const std::string path = dir.File("picture.yuv");
          const std::string reply = far.Command("picture " + std::to_string(ssrc) + " " + path, "picture ");
          int pw = 0, ph = 0;
          if (std::sscanf(reply.c_str(), "picture %d %d", &pw, &ph) == 2 && pw == w && ph == h) {
            const std::string pic = ReadFile(path);
            best = std::max(best, x11test::Psnr(std::vector<uint8_t>(pic.begin(), pic.end()), expected));
          }
          return best >= 30;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    std::printf("far end's %dx%d picture against the screen's: %.1f dB\n", w, h, best);
    return best;
  }
  std::vector<std::string> screenNames() {
    IMediaDesktopManager* desktops = host.engine->GetDesktopManager();
    std::vector<std::string> names;
    const int n = desktops->GetDeskTopCount();
    for (int i = 0; i < n; ++i) {
      char name[256] = {};
      int64_t id = 0;
      bool flag = false;
      if (desktops->GetDevice(i, name, &id, &flag)) names.push_back(name);
    }
    return names;
  }

  testsupport::XvfbServer server{std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"};
  std::unique_ptr<testsupport::DisplayScope> scope;
  std::unique_ptr<x11test::Screen> screen;
  const std::vector<uint8_t> picture = x11test::SmoothPicture(kScreenWidth, kScreenHeight);
  testsupport::LogLines log;
  testsupport::TempDir dir;
  Observer observer;
  EngineHost host;
  FarEnd far;
  CaptureStream capture{host, observer, log};
};

}  // namespace

TEST_F(ScreenTrackOnX, TheChosenMonitorsPictureArrivesAtTheFarEnd) {
  // The server's one monitor, then the virtual desktop.
  const std::vector<std::string> names = screenNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "screen 640x480+0+0");
  EXPECT_EQ(names[1], "Virtual Desktop");

  auto track = capture.makeChannel(kMediaChannelScreen, "screen0");
  auto screenTrack = std::dynamic_pointer_cast<strova::VideoScreenTrack>(track);
  ASSERT_TRUE(screenTrack);
  PushParam param{};
  param.width = kScreenWidth;
  param.height = kScreenHeight;
  param.fps = 10;
  param.bitrate = 3000;
  host.engine->getRunLoop()->invoke([&] { screenTrack->setPushParam(param); });
  ASSERT_TRUE(capture.connect(far, track));  // captures screen 0: the monitor
  const uint32_t ssrc = track->ssrc();
  EXPECT_TRUE(log.waitFor("screen 640x480+0+0 captured through MIT-SHM"));
  EXPECT_TRUE(
      log.waitFor("desktop 0 captured for ssrc " + std::to_string(ssrc) + ": screen 640x480+0+0 10 fps"));
  EXPECT_GE(farMatch(ssrc, kScreenWidth, kScreenHeight, picture), 30);

  // Two monitors side by side: listed by name and geometry ahead of the virtual desktop; the right
  // one's half of the picture arrives.
  screen->AddMonitor("Left", 0, 0, 320, 480);
  screen->AddMonitor("Right", 320, 0, 320, 480);
  const std::vector<std::string> now = screenNames();
  ASSERT_EQ(now.size(), 4u);
  size_t right = now.size();
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] == "Right 320x480+320+0") right = i;
  }
  ASSERT_LT(right, 3u);
  EXPECT_EQ(now[3], "Virtual Desktop");
  host.engine->getRunLoop()->invoke([&] { track->setDeviceIndex(static_cast<uint64_t>(right)); });
  EXPECT_GE(farMatch(ssrc, 320, 480,
                     x11test::Scaled(picture, kScreenWidth, kScreenHeight, 320, 480, 320, 0, 320, 480)),
            30);

  // The monitor goes while it is captured: the capture ends with one line, nothing more is sent.
  screen->DeleteMonitor("Right");
  EXPECT_EQ(log.waitCount("screen Right 320x480+320+0 is gone: its capture ends"), 1u);
  const int received = far.Stats(ssrc).received;
  std::this_thread::sleep_for(1s);  // on purpose: time for pictures that must not come
  EXPECT_LE(far.Stats(ssrc).received, received + 1);
  EXPECT_EQ(log.count("screen Right 320x480+320+0 is gone: its capture ends"), 1u);
}
