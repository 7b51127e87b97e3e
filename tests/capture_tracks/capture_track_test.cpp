// Camera and screen tracks against declared virtual devices: the far end (the media-source
// program in another process) must receive the chosen device's picture, which carries the
// device's identity mark; the camera preview fills a declared window and reports each frame.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/RunLoop.h"
#include "far_end.h"
#include "identity_mark.h"
#include "log_lines.h"
#include "rtc/render_sink.h"
#include "rtc/virtual_device_list.h"
#include "stream/SendStream.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "track/VideoCameraTrack.h"
#include "track/VideoScreenTrack.h"
#include "wait_until.h"

using namespace tracktest;
using strova::SendStream;
using testsupport::WaitUntil;

namespace {

rtc::device::VirtualDeviceList declaredLists() {
  rtc::device::VirtualDeviceList lists;
  lists.cameras = {{"Front Camera", "cam-front"}, {"Rear Camera", "cam-rear"}};
  lists.screens = {{11, "Left Screen", true}, {22, "Right Screen", false}};
  lists.microphones = rtc::device::DefaultVirtualDevices().microphones;
  lists.playouts = rtc::device::DefaultVirtualDevices().playouts;
  return lists;
}

// Records what the tracks report to the application beyond what the shared observer keeps.
class CaptureObserver : public Observer {
 public:
  void onInitCamera(const char*, int code, DeviceInfo* info, void*) override {
    std::lock_guard<std::mutex> lock(mu);
    cameraOpens.push_back({code, info && info->deviceName ? info->deviceName : "", info ? info->width : 0,
                           info ? info->height : 0});
  }
  void onCaptureVideoFrame(const char*, const VideoFrame& frame, const char* channelId, void*) override {
    captured++;
    lastWidth = frame.width;
    lastHeight = frame.height;
    (void)channelId;
  }
  struct Open {
    int code;
    std::string device;
    int width, height;
  };
  std::vector<Open> opens() {
    std::lock_guard<std::mutex> lock(mu);
    return cameraOpens;
  }
  std::mutex mu;
  std::vector<Open> cameraOpens;
  std::atomic<int> captured{0};
  std::atomic<int> lastWidth{0}, lastHeight{0};
};

class CaptureTracks : public ::testing::Test {
 protected:
  void SetUp() override { rtc::device::DeclareVirtualDevices(declaredLists()); }
  void TearDown() override {
    stream.reset();
    capture.reset();
    rtc::device::DeclareVirtualDevices(rtc::device::DefaultVirtualDevices());
  }
  // A sending stream with one capture channel of that type; connected to the far end when asked.
  std::shared_ptr<strova::MediaTrack> makeChannel(MediaChannelType type, const std::string& channelId) {
    auto track = capture->makeChannel(type, channelId);
    EXPECT_TRUE(track);
    stream = capture->stream;
    return track;
  }
  bool connect(const std::shared_ptr<strova::MediaTrack>& track) { return capture->connect(far, track); }
  // The identity mark in the far end's last decoded picture of the ssrc, once it is width wide.
  uint32_t farMark(uint32_t ssrc, int width, uint32_t expected) {
    uint32_t mark = 0;
    WaitUntil(
        [&] {
          const std::string path = dir.File("picture.yuv");
          const std::string reply = far.Command("picture " + std::to_string(ssrc) + " " + path, "picture ");
          int w = 0, h = 0;
          if (std::sscanf(reply.c_str(), "picture %d %d", &w, &h) == 2 && w == width) {
            const std::string pic = ReadFile(path);
            if (pic.size() >= static_cast<size_t>(w) * h) {
              mark = devicetest::ReadIdentityMark(reinterpret_cast<const uint8_t*>(pic.data()), w, h);
            }
          }
          return mark == expected;
        },
        15s, 100ms);
    return mark;
  }

  testsupport::LogLines log;
  testsupport::TempDir dir;
  CaptureObserver observer;
  EngineHost host;
  FarEnd far;
  std::unique_ptr<CaptureStream> capture = std::make_unique<CaptureStream>(host, observer, log);
  std::shared_ptr<SendStream> stream;  // capture's, once made
};

TEST_F(CaptureTracks, CameraIndexChoosesTheCameraWhosePictureReachesTheFarEnd) {
  auto track = makeChannel(kMediaChannelVideo, "cam0");
  ASSERT_TRUE(std::dynamic_pointer_cast<strova::VideoCameraTrack>(track));
  ASSERT_TRUE(connect(track));
  const uint32_t ssrc = track->ssrc();
  // Nothing chosen yet: the added track starts no camera, and pushed frames are ignored.
  std::vector<uint8_t> pic(static_cast<size_t>(strova::i420Size(320, 240)), 100);
  for (int i = 0; i < 10; ++i) {
    VideoFrame f{};
    f.data = pic.data();
    f.width = 320;
    f.height = 240;
    f.type = kVideoFrameI420;
    f.timestamp = i * 66;
    f.length = static_cast<int32_t>(pic.size());
    stream->sendVideoBuffer(f, "cam0");
    MediaPacket packet{};
    packet.data = pic.data();
    packet.size = 100;
    stream->sendMediaPacket(packet, "cam0");
    std::this_thread::sleep_for(20ms);  // on purpose: the pace of a sender
  }
  std::this_thread::sleep_for(300ms);  // on purpose: a span in which nothing may reach the far end
  EXPECT_EQ(far.Stats(ssrc).received, 0);

  // Index 5 of two cameras: the last one.
  host.engine->getRunLoop()->invoke([&] { track->setDeviceIndex(5); });
  EXPECT_TRUE(log.waitFor("channelId:cam0 use video device name:Rear Camera use video deviceId:cam-rear"));
  EXPECT_GE(far.WaitReceived(ssrc, 10).received, 10);
  EXPECT_EQ(farMark(ssrc, 640, rtc::device::kCameraMarkBase + 1), rtc::device::kCameraMarkBase + 1);
  host.Flush();
  ASSERT_TRUE(observer.WaitOpens(0));
  WaitUntil([&] { return !observer.opens().empty(); }, 5s);
  ASSERT_EQ(observer.opens().size(), 1u);
  EXPECT_EQ(observer.opens()[0].code, 0);
  EXPECT_EQ(observer.opens()[0].device, "Rear Camera");
  EXPECT_EQ(observer.opens()[0].width, 640);
  EXPECT_EQ(observer.opens()[0].height, 480);

  // Every addTrack starts the camera again.
  const size_t starts = log.count("camera cam-rear started for ssrc " + std::to_string(ssrc));
  host.engine->getRunLoop()->invoke([&] { track->addTrack(); });
  EXPECT_EQ(log.waitCount("camera cam-rear started for ssrc " + std::to_string(ssrc), starts + 1),
            starts + 1);

  // Camera 0 by its own index.
  host.engine->getRunLoop()->invoke([&] { track->setDeviceIndex(0); });
  EXPECT_EQ(farMark(ssrc, 640, rtc::device::kCameraMarkBase + 0), rtc::device::kCameraMarkBase + 0);
}

TEST_F(CaptureTracks, WithoutCamerasNothingStarts) {
  auto lists = declaredLists();
  lists.cameras.clear();
  rtc::device::DeclareVirtualDevices(lists);
  auto track = makeChannel(kMediaChannelVideo, "cam0");
  ASSERT_TRUE(connect(track));
  host.engine->getRunLoop()->invoke([&] { track->setDeviceIndex(0); });
  EXPECT_TRUE(log.waitFor("start camera, channelId=cam0"));
  std::this_thread::sleep_for(500ms);  // on purpose: a span in which no camera may start
  EXPECT_EQ(far.Stats(track->ssrc()).received, 0);
  EXPECT_EQ(log.count("use video device name:"), 0u);
}

TEST_F(CaptureTracks, ScreenCaptureFollowsTheIndexAndRestartsOnEveryChange) {
  auto track = makeChannel(kMediaChannelScreen, "screen0");
  auto screen = std::dynamic_pointer_cast<strova::VideoScreenTrack>(track);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->deviceIndex(), 0);
  ASSERT_TRUE(connect(track));  // addTrack captures screen 0
  const uint32_t ssrc = track->ssrc();
  EXPECT_EQ(farMark(ssrc, 1280, rtc::device::kScreenMarkBase + 0), rtc::device::kScreenMarkBase + 0);

  host.engine->getRunLoop()->invoke([&] { track->setDeviceIndex(1); });
  EXPECT_EQ(farMark(ssrc, 1280, rtc::device::kScreenMarkBase + 1), rtc::device::kScreenMarkBase + 1);

  const std::string started = "desktop 1 captured for ssrc " + std::to_string(ssrc);
  const size_t before = log.waitCount(started);
  PushParam param{};
  param.width = 1280;
  param.height = 720;
  param.fps = 15;
  param.bitrate = 1500;
  for (int i = 1; i <= 2; ++i) {  // the same parameters twice: two restarts
    host.engine->getRunLoop()->invoke([&] { screen->setPushParam(param); });
    EXPECT_EQ(log.waitCount(started, before + i), before + i);
  }
  // Pushed frames are ignored here too.
  std::vector<uint8_t> pic(static_cast<size_t>(strova::i420Size(320, 240)), 100);
  VideoFrame f{};
  f.data = pic.data();
  f.width = 320;
  f.height = 240;
  f.type = kVideoFrameI420;
  f.length = static_cast<int32_t>(pic.size());
  track->sendExternalVideoSync(f);
  EXPECT_EQ(farMark(ssrc, 1280, rtc::device::kScreenMarkBase + 1), rtc::device::kScreenMarkBase + 1);
}

TEST_F(CaptureTracks, PreviewFillsTheWindowReportsFramesAndStopsForGood) {
  auto track = makeChannel(kMediaChannelVideo, "cam0");
  auto camera = std::dynamic_pointer_cast<strova::VideoCameraTrack>(track);
  ASSERT_TRUE(camera);
  int windowObject = 0;
  void* window = &windowObject;
  rtc::render::SetWindowSize(window, 800, 600);
  rtc::render::ResetSink(window);
  auto run = [&](const std::function<void()>& f) { host.engine->getRunLoop()->invoke(f); };
  run([&] { camera->setDeviceIndex(1); });  // no connection: the camera is not started
  EXPECT_TRUE(log.waitFor("start camera failed, peerconnection null, channelId=cam0"));

  run([&] { camera->startPreview(window); });
  rtc::render::SinkSnapshot sink;
  WaitUntil([&] { return rtc::render::GetSink(window, &sink) && sink.frames >= 5; }, 5s);
  EXPECT_GE(sink.frames, 5u);
  EXPECT_EQ(sink.width, 640);
  EXPECT_EQ(sink.height, 480);
  WaitUntil([&] { return observer.captured >= 5; }, 5s);
  EXPECT_GE(observer.captured.load(), 5);
  EXPECT_EQ(observer.lastWidth.load(), 640);

  run([&] { camera->startPreview(window); });
  EXPECT_TRUE(log.waitFor("preview has start, userId=user-a, channelId=cam0"));
  EXPECT_TRUE(camera->previewStarted());

  // Choosing a camera while previewing stops the preview and forgets the window.
  run([&] { camera->setDeviceIndex(0); });
  EXPECT_TRUE(log.waitFor("change index:1->0"));
  EXPECT_FALSE(camera->previewStarted());
  const int afterChange = observer.captured;
  rtc::render::GetSink(window, &sink);
  const uint64_t framesAfterChange = sink.frames;
  std::this_thread::sleep_for(300ms);  // on purpose: a span in which no frame may come
  EXPECT_EQ(observer.captured.load(), afterChange);
  rtc::render::GetSink(window, &sink);
  EXPECT_EQ(sink.frames, framesAfterChange);

  run([&] { camera->stopPreview(); });
  EXPECT_TRUE(log.waitFor("stop preview, skip, already stopped, channelId:cam0"));

  // A preview running at stopPreview's return has delivered its last frame.
  run([&] { camera->startPreview(window); });
  EXPECT_TRUE(WaitUntil([&] { return observer.captured >= afterChange + 3; }, 5s));
  run([&] { camera->stopPreview(); });
  const int afterStop = observer.captured;
  std::this_thread::sleep_for(300ms);  // on purpose: a span in which no frame may come
  EXPECT_EQ(observer.captured.load(), afterStop);
  EXPECT_GT(afterStop, afterChange);
}

TEST_F(CaptureTracks, TrackDestroyedWhilePreviewingStopsItFirst) {
  stream = std::make_shared<SendStream>("user-a", host.engine.get());
  stream->setStreamConfig(strova::StreamConfig{});
  int windowObject = 0;
  for (int round = 0; round < 5; ++round) {
    auto camera = std::make_shared<strova::VideoCameraTrack>("user-a", "cam-gone", stream.get());
    camera->setDeviceIndex(round % 2);
    camera->startPreview(&windowObject);
    // on purpose: the preview runs for a different span in each round before the track goes
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    camera.reset();  // the preview's callbacks end with the track
  }
  // The stream goes with its previewing camera track.
  auto track = makeChannel(kMediaChannelVideo, "cam-owned");
  host.engine->getRunLoop()->invoke([&] {
    track->setDeviceIndex(1);
    track->startPreview(&windowObject);
  });
  std::this_thread::sleep_for(100ms);  // on purpose: the preview runs a while before its track goes
  track.reset();
  stream.reset();
  capture->stream.reset();
  host.Flush();
}

}  // namespace
