// The example console on an X server of the test's own, showing the gateway simulator's two
// cameras in its two X11 windows, while another X client (this test) destroys one of them: the
// console says so, goes on with the other window, which keeps showing the live video, and exits 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "gateway_process.h"
#include "session.h"
#include "temp_dir.h"
#include "testbed_env.h"
#include "wait_until.h"
#include "xvfb_server.h"

// Last: Xlib's macros (None, Status) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

// This test's own connection: errors about windows the console destroys at its end are ignored.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Row 200 of the window (the clip's moving diagonal crosses it), as pixel values; empty when it
// cannot be read.
std::vector<unsigned long> Row(Display* display, Window window) {
  std::vector<unsigned long> row;
  XImage* image = XGetImage(display, window, 0, 200, 640, 1, AllPlanes, ZPixmap);
  if (!image) return row;
  for (int x = 0; x < 640; ++x) row.push_back(XGetPixel(image, x, 0));
  XDestroyImage(image);
  return row;
}

TEST(ConsoleWindows, AWindowDestroyedByAnotherClientLeavesTheOtherShowingAndExitZero) {
  testsupport::XvfbServer server("1920x1080x24");
  ASSERT_TRUE(server.ok());
  testsupport::TempDir dir;
  const std::string gw = siotest::Unique("gw-win");
  const std::string clip = dir.File("clip.mkv");
  ASSERT_TRUE(gwtest::MakeTestClip(clip, 4));
  const std::string mqtt_port = testsupport::TestbedValue("KELO_MQTT_PORT");
  const std::string room_port = testsupport::TestbedValue("KELO_ROOM_PORT");
  gwtest::GatewayProcess gateway("http://127.0.0.1:" + room_port, gw, gw, clip, dir.path(),
                                 {"--channels", "track_video0,track_video1", "--mqtt-port", mqtt_port});
  ASSERT_TRUE(gateway.WaitJoined());

  testsupport::ChildProcess console(
      {"env", "DISPLAY=" + server.display(), "KELO_MQTT_HOST=127.0.0.1", "KELO_MQTT_PORT=" + mqtt_port,
       "KELO_ROOM_PORT=" + room_port, "KELO_CONSOLE_GATEWAY=" + gw,
       "KELO_CONSOLE_DEVICE_ID=" + siotest::Unique("console"), "KELO_CONSOLE_SNAPSHOT_DIR=" + dir.path(),
       "KELO_CONSOLE_SECONDS=8", KELO_CONSOLE, "--server", "--window"});
  const int handed = console.WaitForText("handed to KELO_setWindows", 60s);
  ASSERT_GE(handed, 0) << ::testing::PrintToString(console.Lines());
  unsigned long first = 0, second = 0;
  ASSERT_EQ(std::sscanf(console.Lines()[static_cast<size_t>(handed)].c_str(),
                        "console: X11 windows %lx and %lx", &first, &second),
            2)
      << console.Lines()[static_cast<size_t>(handed)];
  // Both windows show the video: the console has written their screenshots.
  ASSERT_GE(console.WaitForText("console: window 1 (stream 1) screenshot", 60s), 0)
      << ::testing::PrintToString(console.Lines());

  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(&IgnoreXError);
  XDestroyWindow(display, first);
  XSync(display, False);
  // The other window keeps showing the live video: its picture changes.
  const std::vector<unsigned long> before = Row(display, second);
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Row(display, second) != before; }, 10s))
      << "window 1 stopped changing once window 0 was destroyed";

  console.WaitForLine([](const std::string& l) { return l == "console: done" || l == "console: failed"; },
                      90s);
  const int raw = console.KillAndWait(0);
  XCloseDisplay(display);
  const std::vector<std::string> lines = console.Lines();
  std::string output;
  for (const std::string& l : lines) output += l + "\n";
  ASSERT_TRUE(WIFEXITED(raw)) << output;
  EXPECT_EQ(WEXITSTATUS(raw), 0) << output;
  int noted = 0, figures = 0;
  bool after = false;
  for (const std::string& l : lines) {
    if (l == "console: window 0 was destroyed by another X client; the console goes on without it") {
      ++noted;
      after = true;
    }
    figures += after && l.rfind("console: window 1 frames ", 0) == 0;
    EXPECT_EQ(l.find("X Error of failed request"), std::string::npos) << l;
  }
  EXPECT_EQ(noted, 1) << output;
  EXPECT_GT(figures, 0) << "no figures of window 1 after window 0 went";
  EXPECT_GE(console.WaitForText("console: done", 1s), 0);
  EXPECT_TRUE(gateway.SanitizerReports().empty());
}

}  // namespace
