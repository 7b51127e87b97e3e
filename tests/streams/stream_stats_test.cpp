// Statistics of a stream while H.264 access units of an ffmpeg-made file go to the media-source
// program and its own file streams back: the observer's records, the statistics object, the
// transport and data-channel counters, and the track list.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "time_scale.h"
#include "../tracks/far_end.h"
#include "stream_observer.h"
#include "temp_dir.h"
#include "track/MediaTrack.h"

using namespace streamtest;
using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace {

struct StatsSetup {
  DataObserver observer;
  EngineFixture fixture;
  tracktest::FarEnd media;
  std::shared_ptr<TestSendStream> stream;
  testsupport::TempDir dir;

  StatsSetup() {
    fixture.engine()->RegisterMediaObserver(&observer, nullptr);
    stream = fixture.makeStream("op-s", rangeBase(6), rangeBase(6) + 9);
    fixture.onLoop([&] {
      EXPECT_EQ(stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0), 0);
      EXPECT_EQ(stream->createMediaChannel("mic1", kMediaChannelAudio, true, 0), 0);
      EXPECT_EQ(stream->createMediaChannel("scr1", kMediaChannelScreen, true, 0), 0);
      stream->createPeerConnection(true);
      for (const char* id : {"cam1", "mic1", "scr1"}) stream->findTrack(id)->startTrack();
    });
  }
  bool connect() {
    if (!media.ready()) return false;
    bool accepted = false;
    fixture.onLoop([&] {
      const std::string line = media.Command("answer " + Hex(stream->createSDP("offer")), "sdp answer ");
      accepted = !line.empty() && stream->setRemoteSdp(Unhex(line.substr(11)), "answer");
    });
    return accepted && eventually([&] { return stream->getState() == kPeerStateConnected; });
  }
  // One statistics round as the monitoring task runs it; true once the stream has filled message.
  bool statsRound(const sio::message_ptr& message) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> filled = done->get_future();
    std::shared_ptr<void> hold(nullptr, [done](void*) { done->set_value(); });
    fixture.onLoop([&] { stream->getStats(message, std::move(hold)); });
    return filled.wait_for(testsupport::Scaled(5s)) == std::future_status::ready;
  }
};

}  // namespace

TEST(StreamStatistics, TrackRecordsObjectAndCountersWhileTheFileStreams) {
  StatsSetup s;
  tracktest::Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 120 -c:v libx264 "
      "-bf 0 -g 30 -pix_fmt yuv420p -f h264 " +
      s.dir.File("clip.h264"));
  const auto units = tracktest::ReadAccessUnits(s.dir.File("clip.h264"), "h264");
  ASSERT_EQ(units.size(), 120u);
  ASSERT_TRUE(s.connect());
  // The far end streams its own file back meanwhile (its tracks reach our ssrc table).
  s.media.process().Send("file " + s.dir.File("clip.h264"));
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    MediaPacket packet{const_cast<uint8_t*>(units[i].data.data()),
                       units[i].data.size(),
                       units[i].key,
                       static_cast<int64_t>(i * 33),
                       0,
                       kCodecH264,
                       0};
    s.stream->sendMediaPacket(packet, "cam1");
    std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * (i + 1)));  // on purpose: 30 fps
  }
  ASSERT_FALSE(s.media.process().WaitFor("sent ", 10s).empty());

  auto message = sio::message::create_object();
  ASSERT_TRUE(s.statsRound(message));
  const auto reports = s.observer.reports();
  ASSERT_EQ(reports.size(), 1u);
  std::set<std::string> ours = {"cam1", "mic1", "scr1"};
  const DataObserver::Track* cam = nullptr;
  for (const auto& t : reports[0]) {
    EXPECT_EQ(t.streamUser, "op-s");
    EXPECT_EQ(t.user, "op-s");
    // Records of the far end's tracks ("video0", "audio0") are reported under the channel their
    // ssrc was given to.
    EXPECT_TRUE(ours.count(t.trackId)) << t.trackId;
    EXPECT_EQ(t.bitrate % 1000, 0);
    if (t.trackId == "cam1" && t.totalSendPkts > 0 && cam == nullptr) cam = &t;
  }
  ASSERT_NE(cam, nullptr);
  EXPECT_GE(cam->fps, 27);
  EXPECT_LE(cam->fps, 33);
  EXPECT_GT(cam->bitrate, 0);
  EXPECT_EQ(cam->frameCount, 120);
  EXPECT_EQ(cam->keyFrameCount, 4);
  EXPECT_EQ(cam->isSend, 1);

  // The statistics object: "audioStats" (the last audio track), "videoStats" for video and
  // screen, "networkStats" with the sum of the bitrates.
  ASSERT_TRUE(message->get("audioStats") != nullptr);
  EXPECT_EQ(message->get("audioStats")->get("trackId")->get_string(), "mic1");
  for (const char* key : {"sampleRate", "bitrate", "totalSendPkts", "audioLevel", "audioEnergy", "lostRate",
                          "jitter", "audioEncoderName", "audioEncoderPlatform", "audioEncoderState"}) {
    EXPECT_TRUE(message->get("audioStats")->has(key)) << key;
  }
  const auto videos = message->get("videoStats");
  ASSERT_TRUE(videos != nullptr && videos->is_array());
  int64_t total = 0;
  std::set<std::string> mediaTypes;
  for (const auto& v : videos->get_array()) {
    for (const char* key : {"trackId", "mediaType", "captureFps", "sendFps", "totalSendPkts", "width",
                            "height", "bitrate", "lostRate", "jitter", "videoEncoderName",
                            "videoEncoderPlatform", "videoEncoderState", "hardwareVideoEncoder"}) {
      EXPECT_TRUE(v->has(key)) << key;
    }
    mediaTypes.insert(v->get("mediaType")->get_string());
    if (v->get("trackId")->get_string() == "scr1") {
      EXPECT_EQ(v->get("mediaType")->get_string(), "screen");
    }
  }
  EXPECT_EQ(mediaTypes, (std::set<std::string>{"screen", "video"}));
  for (const auto& t : reports[0]) total += t.bitrate;
  ASSERT_TRUE(message->get("networkStats") != nullptr);
  EXPECT_EQ(message->get("networkStats")->get("totalBitrate")->get_int(), total);
  EXPECT_TRUE(message->get("networkStats")->has("rtt"));

  // Transport statistics come on the thread that completes them, at most 10 entries.
  std::thread::id loop;
  s.fixture.onLoop([&] {
    loop = std::this_thread::get_id();
    EXPECT_EQ(s.stream->getNetworkStats(), 0);
  });
  ASSERT_TRUE(eventually([&] { return !s.observer.networks().empty(); }));
  const auto network = s.observer.networks()[0];
  EXPECT_NE(network.thread, loop);
  ASSERT_GE(network.entries.size(), 1u);
  EXPECT_LE(network.entries.size(), 10u);
  EXPECT_EQ(network.users[0], "op-s");
  EXPECT_EQ(network.localIps[0], "127.0.0.1");
  EXPECT_GT(network.entries[0].send, 0);
  EXPECT_GT(network.entries[0].recv, 0);
  EXPECT_FALSE(network.entries[0].isPublish);

  // The track list names only published or subscribed channels.
  s.fixture.onLoop([&] { s.stream->findTrack("cam1")->m_hasPubOrSub = true; });
  auto tracks = sio::message::create_array();
  s.fixture.onLoop([&] { s.stream->getTrackInfo(tracks); });
  EXPECT_EQ(tracks->to_json(), R"([{"mediaType":"video","trackId":"cam1"}])");
}

TEST(StreamStatistics, DataChannelCountersMatchTheBytesSent) {
  DataSetup s(7);
  DataChannelStats none{};
  int noConnection = 0;
  s.fixture.onLoop([&] { noConnection = s.stream->getDataChannelStats(&none); });
  EXPECT_EQ(noConnection, -2);
  s.fixture.onLoop([&] { EXPECT_EQ(s.stream->getDataChannelStats(nullptr), -1); });
  ASSERT_TRUE(s.connect());
  s.setDoubleTrans(false);
  const DataChannelParam reliable{true, -1, -1, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.send(std::string(100, 'd'), reliable), 0);
  ASSERT_TRUE(eventually([&] { return s.observer.countOf(std::string(100, 'd')) == 5; }));  // the echoes
  DataChannelStats stats{};
  int result = 99;
  s.fixture.onLoop([&] { result = s.stream->getDataChannelStats(&stats); });
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(stats.userId, "op-7");
  EXPECT_EQ(stats.sendPacketNum, 5u);
  EXPECT_EQ(stats.sendBytes, 500u);
  EXPECT_EQ(stats.recvPacketNum, 5u);
  EXPECT_EQ(stats.recvBytes, 500u);
}

TEST(StreamStatistics, DisconnectedStreamReportsNothingAndLeavesItsObjectEmpty) {
  DataSetup s(8);
  LogCapture log;
  ASSERT_TRUE(s.connect());
  s.far->kill();
  ASSERT_TRUE(eventually([&] { return s.stream->getState() >= kPeerStateDisconnected; }));
  auto message = sio::message::create_object();
  s.fixture.onLoop([&] { EXPECT_EQ(s.stream->getStats(message), 0); });
  EXPECT_GE(log.waitCount("getStats m_state:"), 1u);
  std::this_thread::sleep_for(300ms);  // on purpose: a report would come now
  EXPECT_EQ(message->size(), 0u);
  EXPECT_TRUE(s.observer.reports().empty());

  // Without a connection there is nothing to ask.
  s.fixture.onLoop([&] {
    s.stream->deletePeerConnection();
    EXPECT_EQ(s.stream->getNetworkStats(), -2);
  });
}

// A stream dropped while its connection's answers are pending: the completions hold it only
// weakly, the period is released, and nothing touches the freed stream (ASan).
TEST(StreamStatistics, CompletionsDoNotKeepOrTouchADroppedStream) {
  DataSetup s(9);
  ASSERT_TRUE(s.connect());
  auto message = sio::message::create_object();
  std::promise<void> released;
  std::shared_ptr<void> hold(nullptr, [&released](void*) { released.set_value(); });
  s.fixture.onLoop([&] {
    s.stream->getStats(message, std::move(hold));
    s.stream->getNetworkStats();
    s.stream.reset();  // the last owner: the connection closes with the completion pending
  });
  EXPECT_EQ(released.get_future().wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  s.fixture.onLoop([] {});
}
