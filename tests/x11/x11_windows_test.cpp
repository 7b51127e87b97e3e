// Pictures rendered into window handles on an X server of the test's own (Xvfb): a real window is
// drawn into, scaled to its size with the render parameters, and read back; a window destroyed by
// its owner, a lost server or a stopped one harm nothing; any other handle keeps its render sink.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log_lines.h"
#include "render_registry.h"
#include "rtc/peer_connection_interface.h"
#include "rtc/render_sink.h"
#include "wait_until.h"
#include "x11/frame_painter.h"
#include "x11/window_registry.h"
#include "x11_screen.h"
#include "xvfb_server.h"

using namespace std::chrono_literals;
using x11test::Psnr;
using x11test::Scaled;

namespace {

testsupport::LogLines g_log;

std::mutex g_text_mu;
std::string g_text;  // every line, for the failure messages

void CollectLog(const char*, const char*, int, const char*, void*, const char* message) {
  testsupport::LogLines::onLine(message, &g_log);
  std::lock_guard<std::mutex> lock(g_text_mu);
  g_text += message;
  g_text += "\n";
}

std::string LogText() {
  std::lock_guard<std::mutex> lock(g_text_mu);
  return g_text;
}

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Renders the picture into the window again and again, one every `step` as a decoder hands them
// on, until done() holds after one of them (up to `limit`); whether it did.
bool RenderUntilDone(void* window, const std::vector<uint8_t>& pic, int pw, int ph,
                     const rtc::RemoteRenderParam& param, const std::function<bool()>& done,
                     std::chrono::milliseconds step = 50ms, std::chrono::milliseconds limit = 10s) {
  bool rendered = false;
  return testsupport::WaitUntil(
      [&] {
        if (rendered && done()) return true;
        nodrix::RenderIntoWindow(window, 7, false, pic.data(), pw, ph, param);
        rendered = true;
        return false;
      },
      limit, step);
}

// Renders until what read() gives back compares to expected at min_psnr or better; the best PSNR seen.
double RenderUntilMatch(void* window, const std::vector<uint8_t>& pic, int pw, int ph,
                        const rtc::RemoteRenderParam& param,
                        const std::function<std::vector<uint8_t>()>& read,
                        const std::vector<uint8_t>& expected, double min_psnr) {
  double best = 0;
  RenderUntilDone(window, pic, pw, ph, param, [&] {
    best = std::max(best, Psnr(read(), expected));
    return best >= min_psnr;
  });
  return best;
}

// One X server and one connection of the test's for the whole suite: the windows of every test
// have ids of their own, so the log lines of one test's windows are told apart from another's.
class X11Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
    server_ = new testsupport::XvfbServer("1024x768x24");
    if (!server_->ok()) return;
    display_ = new testsupport::DisplayScope(server_->display());
    screen_ = new x11test::Screen(server_->display());
  }
  static void TearDownTestSuite() {
    delete screen_;
    delete server_;
    delete display_;
    screen_ = nullptr;
    server_ = nullptr;
    display_ = nullptr;
    rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(screen_->ok());
  }
  void TearDown() override {
    nodrix::x11::StopRenderers();  // joined here, not left running to the end of the process
    for (void* w : windows_) screen_->Destroy(w);
  }
  void* Window(int width, int height, int x = 0, int y = 0) {
    windows_.push_back(screen_->CreateWindow(width, height, x, y));
    return windows_.back();
  }
  std::string Id(void* window) {
    char id[64];
    std::snprintf(id, sizeof id, "window 0x%lx on display %s",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)),
                  server_->display().c_str());
    return id;
  }

  // Renders the picture into the window until a read-back of w × h compares to expected at
  // min_psnr or better (polling, up to 10 s); the best PSNR seen.
  double RenderUntil(void* window, const std::vector<uint8_t>& pic, int pw, int ph,
                     const rtc::RemoteRenderParam& param, const std::vector<uint8_t>& expected, int w, int h,
                     double min_psnr, int x = 0, int y = 0) {
    const double best = RenderUntilMatch(
        window, pic, pw, ph, param, [&] { return screen_->ReadI420(window, w, h, x, y); }, expected,
        min_psnr);
    std::printf("window part %dx%d+%d+%d against the expected picture: %.1f dB\n", w, h, x, y, best);
    return best;
  }

  static testsupport::XvfbServer* server_;
  static testsupport::DisplayScope* display_;
  static x11test::Screen* screen_;
  std::vector<void*> windows_;
};

testsupport::XvfbServer* X11Windows::server_ = nullptr;
testsupport::DisplayScope* X11Windows::display_ = nullptr;
x11test::Screen* X11Windows::screen_ = nullptr;

}  // namespace

TEST(RenderPlacement, FitShowsTheWholePictureAndFullFillsTheWindow) {
  struct Case {
    int pw, ph, ww, wh, mode;
    nodrix::x11::Rect source, target;
  };
  const Case cases[] = {
      {640, 360, 640, 360, 1, {0, 0, 640, 360}, {0, 0, 640, 360}},    // same size: untouched
      {640, 360, 1280, 720, 1, {0, 0, 640, 360}, {0, 0, 1280, 720}},  // same proportions: scaled
      {640, 360, 400, 400, 1, {0, 0, 640, 360}, {0, 87, 400, 225}},   // fit: bars above and below
      {360, 640, 400, 400, 1, {0, 0, 360, 640}, {87, 0, 225, 400}},   // fit: bars left and right
      {640, 360, 400, 400, 2, {140, 0, 360, 360}, {0, 0, 400, 400}},  // full: the middle, cut to the window
      {360, 640, 400, 400, 2, {0, 140, 360, 360}, {0, 0, 400, 400}},
      {640, 360, 320, 180, 2, {0, 0, 640, 360}, {0, 0, 320, 180}},
      {641, 361, 641, 361, 1, {0, 0, 640, 360}, {0, 0, 641, 361}},  // odd picture: its last column and row go
      {640, 360, 0, 400, 1, {}, {}},                                // no window area: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " in " + std::to_string(c.ww) + "x" +
                 std::to_string(c.wh) + " mode " + std::to_string(c.mode));
    const nodrix::x11::Placement p = nodrix::x11::Place(c.pw, c.ph, c.ww, c.wh, c.mode);
    EXPECT_EQ(p.source, c.source) << p.source.x << "," << p.source.y << " " << p.source.width << "x"
                                  << p.source.height;
    EXPECT_EQ(p.target, c.target) << p.target.x << "," << p.target.y << " " << p.target.width << "x"
                                  << p.target.height;
  }
}

TEST_F(X11Windows, PictureIsDrawnScaledToTheWindowAndFollowsItsSize) {
  const int pw = 640, ph = 360;
  const auto pic = x11test::SmoothPicture(pw, ph);
  void* window = Window(480, 270);
  rtc::RemoteRenderParam param;  // fit, not mirrored, not rotated
  EXPECT_GE(RenderUntil(window, pic, pw, ph, param, Scaled(pic, pw, ph, 480, 270), 480, 270, 30), 30);
  EXPECT_TRUE(g_log.waitFor("drawing through MIT-SHM"));
  int w = 0, h = 0;
  ASSERT_TRUE(rtc::render::GetWindowSize(window, &w, &h));
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 270);
  rtc::render::SinkSnapshot sink;
  EXPECT_FALSE(rtc::render::GetSink(window, &sink));  // drawn, not sunk
  EXPECT_GT(nodrix::x11::PresentedFrames(window), 0);

  // Larger, same proportions: the picture is scaled up to it.
  screen_->Resize(window, 800, 450);
  EXPECT_GE(RenderUntil(window, pic, pw, ph, param, Scaled(pic, pw, ph, 800, 450), 800, 450, 30), 30);
  ASSERT_TRUE(rtc::render::GetWindowSize(window, &w, &h));
  EXPECT_EQ(w, 800);

  // Square: fit keeps the proportions, with black bars above and below.
  screen_->Resize(window, 400, 400);
  EXPECT_GE(RenderUntil(window, pic, pw, ph, param, Scaled(pic, pw, ph, 400, 225), 400, 225, 30, 0, 87), 30);
  EXPECT_EQ(x11test::ColourName(screen_->ReadPixel(window, 200, 40)), "black");
  EXPECT_EQ(x11test::ColourName(screen_->ReadPixel(window, 200, 360)), "black");
  // Full: the middle of the picture fills the window.
  param.fill_mode = 2;
  EXPECT_GE(
      RenderUntil(window, pic, pw, ph, param, Scaled(pic, pw, ph, 400, 400, 140, 0, 360, 360), 400, 400, 30),
      30);
}

TEST_F(X11Windows, MirrorAndRotationAreVisible) {
  const int size = 240;
  const auto pic = x11test::QuarterPicture(size, size);  // red, green / blue, white
  struct Case {
    int rotation, mirror;
    const char* top_left;
    const char* top_right;
    const char* bottom_left;
    const char* bottom_right;
  };
  const Case cases[] = {
      {0, 2, "red", "green", "blue", "white"},
      {0, 1, "green", "red", "white", "blue"},   // mirrored left to right
      {90, 2, "blue", "red", "white", "green"},  // turned clockwise
      {180, 2, "white", "blue", "green", "red"},
      {270, 2, "green", "white", "red", "blue"},
      {90, 1, "red", "blue", "green", "white"},  // turned, then mirrored
  };
  void* window = Window(size, size, 100, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation) + " mirror " + std::to_string(c.mirror));
    rtc::RemoteRenderParam param;
    param.rotation = c.rotation;
    param.mirror_type = c.mirror;
    std::string seen[4];
    const int at[4][2] = {{60, 60}, {180, 60}, {60, 180}, {180, 180}};
    RenderUntilDone(
        window, pic, size, size, param,
        [&] {
          for (int q = 0; q < 4; ++q)
            seen[q] = x11test::ColourName(screen_->ReadPixel(window, at[q][0], at[q][1]));
          return seen[0] == c.top_left && seen[1] == c.top_right && seen[2] == c.bottom_left &&
                 seen[3] == c.bottom_right;
        },
        30ms);
    EXPECT_EQ(seen[0], c.top_left);
    EXPECT_EQ(seen[1], c.top_right);
    EXPECT_EQ(seen[2], c.bottom_left);
    EXPECT_EQ(seen[3], c.bottom_right);
  }
}

TEST_F(X11Windows, AWindowClosedByItsOwnerEndsItsDrawingWithOneLine) {
  const auto pic = x11test::SmoothPicture(320, 180);
  rtc::RemoteRenderParam param;
  // Windows destroyed while pictures keep coming for them, at different moments after their first
  // picture (a handle destroyed before its first picture names no window: it is a sink's).
  std::vector<void*> windows;
  for (int i = 0; i < 12; ++i) windows.push_back(Window(160, 90, (i % 6) * 170, (i / 6) * 100));
  std::atomic<bool> stop{false};
  std::thread decoder([&] {
    while (!stop) {
      for (void* w : windows) nodrix::RenderIntoWindow(w, 7, false, pic.data(), 320, 180, param);
      std::this_thread::sleep_for(5ms);  // on purpose: the pace of a decoder
    }
  });
  for (void* w : windows) testsupport::WaitUntil([&] { return nodrix::x11::PresentedFrames(w) >= 0; }, 10s);
  for (size_t i = 0; i < windows.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * (i % 4)));  // on purpose: different moments
    screen_->Destroy(windows[i]);
    windows_.erase(std::find(windows_.begin(), windows_.end(), windows[i]));
  }
  std::this_thread::sleep_for(500ms);  // on purpose: pictures keep coming for the closed windows
  stop = true;
  decoder.join();
  for (void* w : windows) {
    const std::string id = Id(w);
    const size_t ends = g_log.count(id + " was destroyed") + g_log.count(id + " is gone") +
                        g_log.count(id + " closed before anything was drawn");
    EXPECT_EQ(ends, 1u) << id;
    rtc::render::SinkSnapshot sink;
    EXPECT_FALSE(rtc::render::GetSink(w, &sink)) << id;  // a closed window's pictures are dropped
  }
}

// Two holders of one window (two connections drawing into it): the first release leaves the
// drawing on, the last ends its thread and forgets the window; held again, it is drawn into anew.
TEST_F(X11Windows, TheLastReleaseOfAWindowEndsItsDrawing) {
  const auto pic = x11test::SmoothPicture(64, 48);
  rtc::RemoteRenderParam param;
  void* window = Window(64, 48);
  const auto drawn = [&] { return nodrix::x11::PresentedFrames(window) > 0; };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    nodrix::HoldRenderWindow(window);
    nodrix::HoldRenderWindow(window);
    ASSERT_TRUE(RenderUntilDone(window, pic, 64, 48, param, drawn));
    const size_t threads = Threads();
    nodrix::ReleaseRenderWindow(window);
    EXPECT_GE(nodrix::x11::PresentedFrames(window), 1) << "one holder is left: the drawing goes on";
    EXPECT_EQ(Threads(), threads);
    nodrix::ReleaseRenderWindow(window);
    EXPECT_EQ(nodrix::x11::PresentedFrames(window), -1) << "the last holder went: the window is forgotten";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Threads() == threads - 1; }, 5s))
        << "its drawing thread lives on";
  }
}

TEST_F(X11Windows, HandlesThatAreNoWindowsKeepTheirRenderSink) {
  const auto pic = x11test::SmoothPicture(64, 48);
  rtc::RemoteRenderParam param;
  void* made_up = reinterpret_cast<void*>(0x9001);
  void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7f0012345678ULL));
  void* root = screen_->Root();
  for (void* handle : {made_up, pointer, root}) {
    rtc::render::ResetSink(handle);
    nodrix::RenderIntoWindow(handle, 9, false, pic.data(), 64, 48, param);
    nodrix::RenderIntoWindow(handle, 9, false, pic.data(), 64, 48, param);
    rtc::render::SinkSnapshot sink;
    ASSERT_TRUE(rtc::render::GetSink(handle, &sink));
    EXPECT_EQ(sink.frames, 2u);
    rtc::render::ResetSink(handle);
  }
  // Without a display a real window is a handle like any other.
  void* window = Window(64, 48);
  {
    testsupport::DisplayScope none("");
    rtc::render::ResetSink(window);
    nodrix::RenderIntoWindow(window, 9, false, pic.data(), 64, 48, param);
    rtc::render::SinkSnapshot sink;
    ASSERT_TRUE(rtc::render::GetSink(window, &sink));
    EXPECT_EQ(sink.frames, 1u);
    rtc::render::ResetSink(window);
  }
  EXPECT_EQ(x11test::ColourName(screen_->ReadPixel(window, 32, 24)), "black");  // nothing was drawn
}

TEST_F(X11Windows, AStoppedServerHoldsNoRenderingCaller) {
  const auto pic = x11test::SmoothPicture(1280, 720);
  rtc::RemoteRenderParam param;
  void* window = Window(640, 360);
  EXPECT_GE(RenderUntil(window, pic, 1280, 720, param, Scaled(pic, 1280, 720, 640, 360), 640, 360, 30), 30);
  // The server stops answering: the drawing thread waits on it, the caller does not.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) nodrix::RenderIntoWindow(window, 7, false, pic.data(), 1280, 720, param);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  EXPECT_LT(took, 3s);  // sixty copies of a 1280x720 picture; a caller waiting on the server would hang
  const int64_t before = nodrix::x11::PresentedFrames(window);
  EXPECT_GE(RenderUntil(window, pic, 1280, 720, param, Scaled(pic, 1280, 720, 640, 360), 640, 360, 30), 30);
  EXPECT_GT(nodrix::x11::PresentedFrames(window), before);
}

TEST(X11WindowsOfALostServer, DrawingEndsWithOneLineAndLaterPicturesGoToTheSink) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
  // A display number no other test's server takes once this one is gone.
  testsupport::XvfbServer server("640x480x24", 3000 + static_cast<int>(getpid() % 2000) * 10);
  ASSERT_TRUE(server.ok());
  testsupport::DisplayScope scope(server.display());
  auto screen = std::make_unique<x11test::Screen>(server.display());
  const auto pic = x11test::SmoothPicture(320, 180);
  rtc::RemoteRenderParam param;
  void* window = screen->CreateWindow(320, 180);
  EXPECT_GE(RenderUntilMatch(
                window, pic, 320, 180, param, [&] { return screen->ReadI420(window, 320, 180); }, pic, 30),
            30);
  screen->KeepWindowsAfterClose();
  screen.reset();  // the window stays until the server goes
  char line[96];
  std::snprintf(line, sizeof line, "display %s lost: nothing more is drawn into window 0x%lx",
                server.display().c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
  server.Kill();  // gone at once, as a crashed server
  RenderUntilDone(
      window, pic, 320, 180, param, [&] { return g_log.count(line) > 0; }, 20ms, 5s);
  EXPECT_EQ(g_log.count(line), 1u);
  // With no server behind DISPLAY the handle is one like any other.
  rtc::render::ResetSink(window);
  rtc::render::SinkSnapshot sink;
  RenderUntilDone(
      window, pic, 320, 180, param, [&] { return rtc::render::GetSink(window, &sink); }, 20ms, 5s);
  EXPECT_TRUE(rtc::render::GetSink(window, &sink)) << LogText();
  EXPECT_EQ(g_log.count(line), 1u);
  rtc::render::ResetSink(window);
  nodrix::x11::StopRenderers();
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
}

TEST(X11WindowsWithoutSharedMemory, DrawThroughPlainImageTransfers) {
  rtc::PeerConnectionInterface::RegisterLogDelegate(&CollectLog);
  testsupport::XvfbServer server("640x480x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.ok());
  testsupport::DisplayScope scope(server.display());
  x11test::Screen screen(server.display());
  const auto pic = x11test::SmoothPicture(320, 180);
  void* window = screen.CreateWindow(480, 270);
  rtc::RemoteRenderParam param;
  const auto expected = Scaled(pic, 320, 180, 480, 270);
  EXPECT_GE(
      RenderUntilMatch(
          window, pic, 320, 180, param, [&] { return screen.ReadI420(window, 480, 270); }, expected, 30),
      30);
  EXPECT_TRUE(g_log.waitFor("drawing through plain image transfers"));
  nodrix::x11::StopRenderers();
  rtc::PeerConnectionInterface::RegisterLogDelegate(nullptr);
}
