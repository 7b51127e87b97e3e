// Streams under concurrent use: application threads sending while the engine's loop rebuilds the
// connection, an engine dropped with stream tasks still queued, and callbacks that arrive once
// destruction has begun.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../tracks/far_end.h"
#include "base/RunLoop.h"
#include "base/fnv1a.h"
#include "stream_harness.h"
#include "strova_api.h"
#include "temp_dir.h"
#include "track/MediaTrack.h"

using namespace streamtest;

namespace {

TEST(StreamThreads, SendsFromFourThreadsWhileTheLoopRebuildsTheConnection) {
  EngineFixture fixture;
  testsupport::TempDir dir;
  tracktest::Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 10 -c:v libx264 -bf 0 "
      "-pix_fmt yuv420p -f h264 " +
      dir.File("clip.h264"));
  const auto units = tracktest::ReadAccessUnits(dir.File("clip.h264"), "h264");
  ASSERT_EQ(units.size(), 10u);
  auto stream = fixture.makeStream("u1", rangeBase(6), rangeBase(6) + 9);
  const std::vector<std::pair<std::string, MediaChannelType>> channels = {
      {"mic1", kMediaChannelAudio}, {"cam1", kMediaChannelVideo}, {"cam2", kMediaChannelVideo}};
  auto rebuild = [&] {
    stream->deletePeerConnection();
    ASSERT_TRUE(stream->createPeerConnection(true));
    for (const auto& [id, type] : channels) stream->findTrack(id)->startTrack();
    stream->onStateChanged(kPeerStateConnected);  // the sends go on as on a connected stream
  };
  fixture.onLoop([&] {
    for (const auto& [id, type] : channels) stream->createMediaChannel(id, type, true, 0);
    rebuild();
  });

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  senders.emplace_back([&] {  // PCM
    std::vector<uint8_t> pcm(480 * 2 * 2, 1);
    for (int64_t ts = 0; !stop; ts += 10) {
      stream->sendAudioBuffer(AudioFrame{pcm.data(), static_cast<int32_t>(pcm.size()), 2, 48000, ts}, "mic1");
      std::this_thread::sleep_for(1ms);  // on purpose: the application's pace
    }
  });
  senders.emplace_back([&] {  // raw pictures
    std::vector<uint8_t> i420(160 * 120 * 3 / 2, 90);
    for (int64_t ts = 0; !stop; ts += 33) {
      VideoFrame frame{i420.data(), 160, 120, kVideoFrameI420, ts, 0, static_cast<int32_t>(i420.size())};
      stream->sendVideoBuffer(frame, "cam1");
      std::this_thread::sleep_for(2ms);  // on purpose: the application's pace
    }
  });
  senders.emplace_back([&] {  // access units
    for (size_t i = 0; !stop; ++i) {
      const auto& unit = units[i % units.size()];
      MediaPacket packet{const_cast<uint8_t*>(unit.data.data()),
                         unit.data.size(),
                         unit.key,
                         static_cast<int64_t>(i * 33),
                         0,
                         kCodecH264,
                         0};
      stream->sendMediaPacket(packet, "cam2");
      std::this_thread::sleep_for(1ms);  // on purpose: the application's pace
    }
  });
  senders.emplace_back([&] {  // encoded audio
    std::vector<uint8_t> bytes(120, 7);
    for (int64_t ts = 0; !stop; ts += 20) {
      MediaPacket packet{bytes.data(), bytes.size(), true, ts, 0, kCodecAudio, 0};
      stream->sendMediaPacket(packet, "mic1");
      std::this_thread::sleep_for(1ms);  // on purpose: the application's pace
    }
  });
  for (int round = 0; round < 25; ++round) {
    fixture.onLoop(rebuild);
    std::this_thread::sleep_for(20ms);  // on purpose: pushes run between the rebuilds
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_NE(stream->getPeerConnection(), nullptr);
}

TEST(StreamThreads, AnEngineDroppedWithStreamTasksQueued) {
  Recorder recorder;
  auto* engine = static_cast<strova::MediaEngine*>(CreateStrovaEngine(false, 0));
  engine->RegisterMediaObserver(&recorder, nullptr);
  engine->AddTransAddr(1, 0, "127.0.0.1");
  std::weak_ptr<TestSendStream> watch;
  {
    auto stream = std::make_shared<TestSendStream>("u1", engine);
    strova::StreamConfig config;
    config.min_port = rangeBase(7);
    config.max_port = rangeBase(7) + 9;
    stream->setStreamConfig(config);
    watch = stream;
    engine->getRunLoop()->invoke([&] {
      stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
      stream->createPeerConnection(true);
    });
    // The loop is held while the stream queues work for it, then the engine lets go of it.
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    engine->getRunLoop()->post([held] { held.wait(); });
    PushParam param{};
    param.codec = 0x10;
    for (int i = 0; i < 50; ++i) {
      stream->setLocalBitrate("cam1", 100 + i);
      stream->setPushParam("cam1", param);
      stream->OnConnectionStateChange(i % 5);
      stream->OnRequestPLI(stream->findTrack("cam1")->ssrc());
      stream->OnBitrateEstimateChanged(i);
      stream->onOpenAudioCapture("cam1", 0, "dev", 1, 48000);
      stream->setUserId("u" + std::to_string(i));
    }
    hold.set_value();
  }
  DestroyStrovaEngine(engine);
  EXPECT_TRUE(watch.expired());
}

// A stream that hears from its connection after its destruction has begun.
class LateCallbacks : public TestSendStream {
 public:
  using TestSendStream::TestSendStream;
  ~LateCallbacks() override {
    beginDestruction();
    OnConnectionStateChange(rtc::kConnectionFailed);
    OnTrack(rtc::TrackInfo{"late", 4242, 1, "webrtc_group"}, rtc::CodecInfo{});
    OnRequestPLI(4242);
    OnBitrateEstimateChanged(300);
    OnLocalAddressChanged(rtc::LocalAddress{1, 4000, "127.0.0.9"});
    std::vector<uint8_t> picture(16 * 16 * 3 / 2);
    rtc::VideoFrame frame;
    frame.width = 16;
    frame.height = 16;
    frame.timestamp = 5;
    frame.data = picture.data();
    OnSsrcFrameStat(4242, &frame);
  }
};

TEST(StreamThreads, CallbacksAfterDestructionBeganAreIgnored) {
  EngineFixture fixture;
  FarEnd far(NODRIX_TEST_PEER, rangeBase(2), rangeBase(2) + 9);
  ASSERT_TRUE(far.ready());
  LogCapture log;
  {
    auto stream = std::make_shared<LateCallbacks>("u1", fixture.engine());
    strova::StreamConfig config;
    config.min_port = rangeBase(0);
    config.max_port = rangeBase(0) + 9;
    stream->setStreamConfig(config);
    fixture.onLoop([&] {
      ASSERT_TRUE(stream->createPeerConnection(true));
      ASSERT_TRUE(stream->negotiate(&far));
    });
    ASSERT_TRUE(eventually([&] { return stream->getState() == kPeerStateConnected; }));
    fixture.onLoop([] {});
    // A user who never sent framed data leaves: nothing but the line.
    stream->onUserleave("bob");
    EXPECT_EQ(log.waitCount("user leaved, userId:bob hash:" + std::to_string(strova::fnv1a64("bob")) +
                            " myUserId:u1"),
              1u);
    fixture.recorder().clear();
    fixture.onLoop([&] { stream.reset(); });  // the last reference goes on the loop
  }
  fixture.onLoop([] {});
  fixture.onLoop([] {});
  EXPECT_TRUE(fixture.recorder().states().empty());
  EXPECT_TRUE(fixture.recorder().keyFrameRequests().empty());
  EXPECT_EQ(fixture.recorder().capturedFrames(""), 0);
  EXPECT_TRUE(fixture.recorder().events(200203).empty());
  EXPECT_TRUE(fixture.recorder().events(300201).empty());
  EXPECT_EQ(fixture.recorder().events(200202).size(), 1u);  // the deletion itself is still reported
  EXPECT_GE(log.waitCount("peerconnect has destroyed"), 1u);
}

}  // namespace
