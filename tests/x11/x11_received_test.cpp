// Received video drawn into a real window: two connections of this process, the receiving one
// rendering its decoded pictures into a window on an X server of the test's own. The window's
// contents, read back, must match the decoded picture scaled to the window, follow a resize, and
// show the mirroring and the rotation asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media_pair.h"
#include "wait_until.h"
#include "x11/window_registry.h"
#include "x11_screen.h"
#include "xvfb_server.h"

using namespace std::chrono_literals;
using namespace mediatest;
using x11test::Psnr;
using x11test::Scaled;

namespace {

constexpr int kWidth = 640, kHeight = 360;

// The last decoded picture of the receiving side; older ones are dropped.
std::vector<uint8_t> LastDecoded(Side& side) {
  std::lock_guard<std::mutex> lock(side.mu);
  if (side.pictures.empty()) return {};
  std::vector<uint8_t> last = std::move(side.pictures.back().data);
  side.pictures.clear();
  return last;
}

}  // namespace

TEST(X11ReceivedVideo, DecodedPicturesAreDrawnScaledAndFollowSizeMirrorAndRotation) {
  testsupport::XvfbServer server("1024x768x24");
  ASSERT_TRUE(server.ok());
  testsupport::DisplayScope scope(server.display());
  x11test::Screen screen(server.display());
  ASSERT_TRUE(screen.ok());

  MediaPair p;
  ASSERT_TRUE(p.Connect());
  p.sb.keep_pictures = true;
  void* window = screen.CreateWindow(480, 270);
  ASSERT_EQ(p.b->SetRemoteRenderWindow(kVideoSsrc, window), 0);

  const std::vector<uint8_t> picture = x11test::SmoothPicture(kWidth, kHeight);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<uint8_t> frame = picture;
    for (int64_t i = 0; !stop; ++i) {
      rtc::VideoFrame f;
      f.width = kWidth;
      f.height = kHeight;
      f.timestamp = i * 33;
      f.data = frame.data();
      f.length = static_cast<int>(frame.size());
      p.a->SendVideoFrame(f, kVideoSsrc);
      std::this_thread::sleep_for(33ms);  // on purpose: 30 pictures a second
    }
  });

  // Polls until the window (w × h) matches what expected makes of the last decoded picture at
  // 30 dB or better; the best PSNR seen.
  auto matches = [&](int w, int h,
                     const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& expected) {
    double best = 0;
    testsupport::WaitUntil(
        [&] {
          const std::vector<uint8_t> decoded = LastDecoded(p.sb);
          if (!decoded.empty()) best = std::max(best, Psnr(screen.ReadI420(window, w, h), expected(decoded)));
          return best >= 30;
        },
        10s, 50ms);
    std::printf("window %dx%d against the decoded picture: %.1f dB\n", w, h, best);
    return best;
  };

  EXPECT_GE(
      matches(480, 270, [](const std::vector<uint8_t>& d) { return Scaled(d, kWidth, kHeight, 480, 270); }),
      30);

  screen.Resize(window, 800, 450);
  auto large = [](const std::vector<uint8_t>& d) { return Scaled(d, kWidth, kHeight, 800, 450); };
  EXPECT_GE(matches(800, 450, large), 30);

  rtc::RemoteRenderParam param;
  param.mirror_type = 1;
  ASSERT_EQ(p.b->SetRemoteRenderParam(kVideoSsrc, param), 0);
  EXPECT_GE(
      matches(800, 450, [&](const std::vector<uint8_t>& d) { return x11test::Mirrored(large(d), 800, 450); }),
      30);
  // The mirrored picture is no longer the plain one.
  EXPECT_LT(Psnr(screen.ReadI420(window, 800, 450), large(picture)), 25);

  param.mirror_type = 2;
  param.rotation = 180;
  ASSERT_EQ(p.b->SetRemoteRenderParam(kVideoSsrc, param), 0);
  EXPECT_GE(
      matches(800, 450, [&](const std::vector<uint8_t>& d) { return x11test::Turned(large(d), 800, 450); }),
      30);
  EXPECT_LT(Psnr(screen.ReadI420(window, 800, 450), large(picture)), 25);

  stop = true;
  sender.join();
  p.b->Close();  // no picture is decoded any more
  nodrix::x11::StopRenderers();
}
