// Previews, device choice and device reports of a stream's channels, and the engine's custom-data
// and stream settings that need no room.
#include <thread>

#include <gtest/gtest.h>

#include "../tracks/far_end.h"
#include "rtc/connection_settings.h"
#include "rtc/render_sink.h"
#include "rtc/virtual_device_list.h"
#include "stream_observer.h"
#include "temp_dir.h"
#include "track/MediaTrack.h"
#include "track/VideoTrack.h"
#include "wait_until.h"

using namespace streamtest;

namespace {

uint64_t sinkFrames(void* window) {
  rtc::render::SinkSnapshot snap;
  return rtc::render::GetSink(window, &snap) ? snap.frames : 0;
}

// A grey 320x240 I420 picture pushed as the application's frame of a channel.
void pushFrames(TestSendStream& stream, const std::string& channelId, int n) {
  std::vector<uint8_t> picture(320 * 240 * 3 / 2, 128);
  for (int i = 0; i < n; ++i) {
    VideoFrame frame{
        picture.data(), 320, 240, kVideoFrameI420, i * 33, 0, static_cast<int32_t>(picture.size())};
    stream.sendVideoBuffer(frame, channelId);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: pacing
  }
}

}  // namespace

TEST(StreamControls, PreviewsReachTheWindowsSinkAndStopOnRequest) {
  DataSetup s(10, "op-p");
  LogCapture log;
  s.fixture.onLoop([&] {
    s.stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
    s.stream->createMediaChannel("scr1", kMediaChannelScreen, true, 0);
    s.stream->createMediaChannel("mic1", kMediaChannelAudio, true, 0);
  });
  ASSERT_TRUE(s.connect());
  s.fixture.onLoop([&] {
    for (const char* id : {"cam1", "scr1", "mic1"}) s.stream->findTrack(id)->startTrack();
  });
  int camWindow = 0, scrWindow = 0, stray = 0;
  rtc::render::SetWindowSize(&camWindow, 160, 120);
  rtc::render::SetWindowSize(&scrWindow, 160, 120);
  EXPECT_EQ(s.stream->startPreview("cam1", &camWindow), 0);
  EXPECT_EQ(s.stream->startPreview("scr1", &scrWindow), 0);
  pushFrames(*s.stream, "cam1", 10);
  pushFrames(*s.stream, "scr1", 10);
  ASSERT_TRUE(eventually([&] { return sinkFrames(&camWindow) > 0 && sinkFrames(&scrWindow) > 0; }, 5s));

  // The window's last picture, as a person would look at it.
  testsupport::TempDir dir;
  ASSERT_EQ(rtc::render::WriteSinkPng(&camWindow, dir.File("cam.png")), 0);
  EXPECT_EQ(
      tracktest::Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                       dir.File("cam.png")),
      "320,240\n");

  // Misses are only logged.
  EXPECT_EQ(s.stream->startPreview("nope", &stray), 0);
  EXPECT_EQ(s.stream->stopPreview("nope"), 0);
  EXPECT_EQ(log.waitCount("end! error winId: "), 1u);
  EXPECT_EQ(log.waitCount("end! channelId: nope"), 1u);
  EXPECT_EQ(sinkFrames(&stray), 0u);
}

// A received channel's preview while the media-source program streams its file; stopping it on
// request and by detaching the stream's channels reaches the track.
TEST(StreamControls, ReceivedChannelPreviewRendersAndStopsReachTheTrack) {
  DataSetup s(13, "op-r");
  tracktest::FarEnd media;
  ASSERT_TRUE(media.ready());
  testsupport::TempDir dir;
  tracktest::Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 90 -c:v libx264 "
      "-bf 0 -g 30 -pix_fmt yuv420p -f h264 " +
      dir.File("far.h264"));
  std::shared_ptr<strova::VideoTrack> track;
  s.fixture.onLoop([&] {
    ASSERT_TRUE(s.stream->createPeerConnection(media.Config()));
    track = std::make_shared<strova::VideoTrack>(kMediaChannelVideo, "op-r", "video0", s.stream.get());
    s.stream->putTrack("video0", track);
    track->startTrack();
  });
  ASSERT_TRUE(media.Offer(*s.stream));
  s.fixture.onLoop([&] { track->setSsrc(1000); });
  int window = 0;
  rtc::render::SetWindowSize(&window, 320, 240);
  EXPECT_EQ(s.stream->startPreview("video0", &window), 0);
  media.process().Send("file " + dir.File("far.h264"));
  ASSERT_TRUE(eventually([&] { return sinkFrames(&window) >= 10; }, 10s));

  // What a track does on stopPreview is the track's: the stream routes the request to it, on
  // request and for every video or screen channel when the channels are detached.
  LogCapture log;
  EXPECT_EQ(s.stream->stopPreview("video0"), 0);
  EXPECT_EQ(log.waitCount("stop preview trackId:video0"), 1u);
  EXPECT_EQ(s.stream->detachChannels(), 0);
  EXPECT_EQ(log.waitCount("stop preview trackId:video0", 2), 2u);
  s.fixture.onLoop([&] { s.stream->deletePeerConnection(); });
}

// A camera channel: the camera chosen by index through the stream is the one that opens, its
// report reaches onInitCamera with the stream's user, and its preview paints the window until the
// preview is stopped, on request or by detaching the channels (which leaves audio alone).
TEST(StreamControls, CameraPreviewCountsOnTheWindowUntilStoppedOrDetached) {
  rtc::device::VirtualDeviceList lists = rtc::device::DefaultVirtualDevices();
  lists.cameras = {{"Front Camera", "cam-front"}, {"Rear Camera", "cam-rear"}};
  rtc::device::DeclareVirtualDevices(lists);
  struct Restore {
    ~Restore() { rtc::device::DeclareVirtualDevices(rtc::device::DefaultVirtualDevices()); }
  } restore;

  DataSetup s(15, "op-c");
  s.fixture.onLoop([&] {
    s.stream->createMediaChannel("cam", kMediaChannelVideo, false, 0);
    s.stream->createMediaChannel("mic", kMediaChannelAudio, false, 0);
  });
  ASSERT_TRUE(s.connect());
  s.fixture.onLoop([&] { s.stream->setVideoCaptureIndex("cam", 1); });

  int window = 0;
  rtc::render::SetWindowSize(&window, 160, 120);
  // A frame already on its way may still land after the stop; a running preview (30 fps) never
  // leaves the count still for 300 ms.
  auto frozen = [&] {
    const uint64_t before = sinkFrames(&window);
    std::this_thread::sleep_for(300ms);  // on purpose: the count must stay still
    return sinkFrames(&window) == before;
  };
  EXPECT_EQ(s.stream->startPreview("cam", &window), 0);
  ASSERT_TRUE(eventually([&] { return sinkFrames(&window) >= 5; }, 5s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : s.observer.devices())
      if (d.kind == "camera") return true;
    return false;
  }));
  for (const auto& d : s.observer.devices()) {
    if (d.kind != "camera") continue;
    EXPECT_EQ(d.user, "op-c");
    EXPECT_EQ(d.name, "Rear Camera");
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.sampleRate, 48000);
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
  }

  LogCapture log;
  EXPECT_EQ(s.stream->stopPreview("cam"), 0);
  EXPECT_EQ(log.waitCount("stop preview trackId:cam"), 1u);
  EXPECT_TRUE(eventually(frozen, 3s));

  EXPECT_EQ(s.stream->startPreview("cam", &window), 0);
  const uint64_t restarted = sinkFrames(&window);
  ASSERT_TRUE(eventually([&] { return sinkFrames(&window) >= restarted + 5; }, 5s));
  EXPECT_EQ(s.stream->detachChannels(), 0);
  EXPECT_EQ(log.waitCount("stop preview trackId:cam", 2), 2u);
  EXPECT_EQ(log.count("stop preview trackId:mic"), 0u);
  EXPECT_TRUE(eventually(frozen, 3s));
  s.fixture.onLoop([&] { s.stream->deletePeerConnection(); });
}

TEST(StreamControls, DeviceSettersReachTheirChannelsAndOpenReportsCarryTheStreamsUser) {
  DataSetup s(11, "op-d");
  LogCapture log;
  s.fixture.onLoop([&] {
    s.stream->createMediaChannel("mic1", kMediaChannelAudio, false, 0);
    s.stream->createMediaChannel("mic2", kMediaChannelAudio, false, 0);
    s.stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
  });
  ASSERT_TRUE(s.connect());
  auto lines = [&](const std::string& what, const std::string& channel) {
    return log.count(what + ", userId=op-d, channelId=" + channel + ",");
  };
  const std::string byIndex = "set audio record by device index";
  const std::string byName = "set audio record by device name";
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* line;
    std::string kind;
    int mic1, mic2;
  };
  const Case cases[] = {
      {"recorder index", [&] { s.stream->setAudioRecoderIndex(0); }, "device index:0", byIndex, 1, 0},
      {"recorder name", [&] { s.stream->setAudioRecoderName("Tone Microphone"); },
       "audio recoder name:Tone Microphone", byName, 1, 1},
      {"playout index", [&] { s.stream->setAudioPlayOutIndex(0); }, "audio play device index:0", byIndex, 1,
       1},
      {"playout name", [&] { s.stream->setAudioPlayOutName("Tone Microphone"); },
       "audio play out name:Tone Microphone", byName, 1, 1},
      {"capture index by channel", [&] { s.stream->setVideoCaptureIndex("mic2", 0); },
       "channelId:mic2device index:0", byIndex, 0, 1},
      {"capture name by channel", [&] { s.stream->setVideoCaptureName("mic1", "Tone Microphone"); },
       "channelId:mic1device name:Tone Microphone", byName, 1, 0},
      {"capture index, no channel", [&] { s.stream->setVideoCaptureIndex("none", 0); },
       "channelId:nonedevice index:0", byIndex, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mic1 = lines(c.kind, "mic1"), mic2 = lines(c.kind, "mic2");
    s.fixture.onLoop(c.call);
    EXPECT_GE(log.waitCount(c.line), 1u);
    s.fixture.onLoop([] {});
    testsupport::WaitUntil(
        [&] {
          return lines(c.kind, "mic1") - mic1 >= static_cast<size_t>(c.mic1) &&
                 lines(c.kind, "mic2") - mic2 >= static_cast<size_t>(c.mic2);
        },
        5s);
    std::this_thread::sleep_for(100ms);  // on purpose: a line too many would come now
    EXPECT_EQ(lines(c.kind, "mic1") - mic1, static_cast<size_t>(c.mic1));
    EXPECT_EQ(lines(c.kind, "mic2") - mic2, static_cast<size_t>(c.mic2));
  }

  // The virtual microphone's open reports reach onInitMic with the stream's user id.
  ASSERT_TRUE(eventually([&] { return !s.observer.devices().empty(); }));
  for (const auto& d : s.observer.devices()) {
    EXPECT_EQ(d.kind, "mic");
    EXPECT_EQ(d.user, "op-d");
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0);
  }
  // A camera report: one channel at 48000 whatever the camera.
  s.observer.clear();
  s.stream->onOpenVideoCapture("cam1", 0, "nodrix-camera-0", 640, 480);
  ASSERT_TRUE(eventually([&] { return !s.observer.devices().empty(); }));
  const auto camera = s.observer.devices()[0];
  EXPECT_EQ(camera.kind, "camera");
  EXPECT_EQ(camera.user, "op-d");
  EXPECT_EQ(camera.name, "nodrix-camera-0");
  EXPECT_EQ(camera.width, 640);
  EXPECT_EQ(camera.height, 480);
  EXPECT_EQ(camera.channels, 1);
  EXPECT_EQ(camera.sampleRate, 48000);

  // A report that opens while its stream is let go still arrives: the posted task keeps the stream
  // alive until it has run.
  s.observer.clear();
  std::weak_ptr<TestSendStream> gone = s.stream;
  s.fixture.onLoop([&] {
    s.stream->onOpenAudioCapture("mic1", 0, "late mic", 2, 44100);
    s.stream->deletePeerConnection();
    s.stream.reset();
  });
  ASSERT_TRUE(eventually([&] { return !s.observer.devices().empty(); }));
  EXPECT_EQ(s.observer.devices()[0].user, "op-d");
  EXPECT_EQ(s.observer.devices()[0].name, "late mic");
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST(EngineCustomData, RefusalsAndStoredSettings) {
  DataSetup s(12);
  LogCapture log;
  quvix::IMediaEngine* engine = s.fixture.engine();
  const uint8_t data[] = {'a', 0, 'b'};
  struct Case {
    const char* user;
    const uint8_t* data;
    int length;
    const char* line;
  };
  const Case cases[] = {{"gw", data, 0, "param error len:0"},
                        {"gw", nullptr, 3, "param error len:3"},
                        {"", data, 3, "param error len:3"},
                        {"gw", data, -2, "param error len:-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(engine->SendCustomDataViaDataChannel(c.user, c.data, c.length, nullptr), -1);
  }
  EXPECT_EQ(log.waitCount("param error len:3", 2), 2u);
  EXPECT_EQ(log.waitCount("param error len:0"), 1u);
  EXPECT_EQ(log.waitCount("param error len:-2"), 1u);
  // Queued for a user without a stream: 0, and the task's line.
  EXPECT_EQ(engine->SendCustomDataViaDataChannel("gw", data, 3, nullptr), 0);
  EXPECT_EQ(log.waitCount("sendMessageViaDataChannel failed, can't find streamId=gw"), 1u);
  EXPECT_EQ(log.waitCount("msg:a len:3"), 1u);

  // Before a join there is no signalling client.
  EXPECT_FALSE(engine->SendCustomDataViaSignal(data, 3, "gw"));
  EXPECT_EQ(log.waitCount("SendCustomDataViaSignal, m_sigalling is null"), 1u);

  engine->SetDataChannelParam(DataChannelParam{false, 3, 250, false});
  // The engine's line and its sending stream's.
  EXPECT_EQ(log.waitCount("reliable:0 max_retrans_times:3 max_expired_ms:250", 2), 2u);
  const DataChannelParam stored = s.fixture.engine()->dataChannelParam();
  EXPECT_FALSE(stored.reliable);
  EXPECT_EQ(stored.max_retrans_times, 3);
  EXPECT_EQ(stored.max_expired_ms, 250);
  EXPECT_FALSE(stored.allow_double_trans);
  engine->SetSendSideBitrateEstimateType(2);
  EXPECT_EQ(log.waitCount("set send side bitrate type:2 ,m_localStream:"), 1u);

  // The stream stores its own copy and hands the type to its connection.
  s.fixture.onLoop([&] {
    s.stream->createPeerConnection(true);
    s.stream->setSendSideBitrateEstimateType(3);
    rtc::ConnectionSettings settings;
    rtc::GetConnectionSettings(s.stream->getPeerConnection(), &settings);
    EXPECT_EQ(settings.bitrate_estimate_type, 3);
    s.stream->setDataChannelParam(stored);
    EXPECT_EQ(s.stream->dataChannelParam().max_expired_ms, 250);
  });
}
