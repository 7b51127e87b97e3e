// The sending stream with its tracks: channels, media from the application to far ends in
// peer processes, key-frame requests, remote tracks, captured frames and per-channel settings.
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../tracks/far_end.h"
#include "base/RunLoop.h"
#include "rtc/connection_settings.h"
#include "stream_harness.h"
#include "wait_until.h"
#include "temp_dir.h"
#include "track/MediaTrack.h"
#include "track/VideoSendTrack.h"

using namespace streamtest;
using nodrixtest::Hex;
using nodrixtest::Unhex;
using strova::SsrcInfo;

namespace {

// 10 ms blocks of 16-bit PCM out of a WAV file (its "data" chunk).
struct Wav {
  int channels = 0;
  int rate = 0;
  std::string pcm;
};

Wav readWav(const std::string& path) {
  const std::string bytes = tracktest::ReadFile(path);
  Wav wav;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "fmt ") {
      uint16_t channels = 0;
      uint32_t rate = 0;
      std::memcpy(&channels, bytes.data() + at + 10, 2);
      std::memcpy(&rate, bytes.data() + at + 12, 4);
      wav.channels = channels;
      wav.rate = static_cast<int>(rate);
    } else if (id == "data") {
      wav.pcm = bytes.substr(at + 8, size);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// A stream with its channels on a connection to the media-source program.
struct MediaSetup {
  EngineFixture fixture;
  tracktest::FarEnd media;
  std::shared_ptr<TestSendStream> stream;
  testsupport::TempDir dir;

  explicit MediaSetup(const std::vector<std::pair<std::string, MediaChannelType>>& channels) {
    stream = fixture.makeStream("u1", rangeBase(5), rangeBase(5) + 9);
    fixture.onLoop([&] {
      for (const auto& [id, type] : channels) EXPECT_EQ(stream->createMediaChannel(id, type, true, 0), 0);
      stream->createPeerConnection(true);
      for (const auto& [id, type] : channels) stream->findTrack(id)->startTrack();
    });
  }
  bool connect() {
    if (!media.ready()) return false;
    bool accepted = false;
    fixture.onLoop([&] {
      const std::string offer = stream->createSDP("offer");
      const std::string line = media.Command("answer " + Hex(offer), "sdp answer ");
      accepted = !line.empty() && stream->setRemoteSdp(Unhex(line.substr(11)), "answer");
    });
    return accepted && eventually([&] { return stream->getState() == kPeerStateConnected; });
  }
  uint32_t ssrcOf(const std::string& channelId) { return stream->findTrack(channelId)->ssrc(); }
};

TEST(SendStreamChannels, CreateMediaChannelTable) {
  EngineFixture fixture;
  LogCapture log;
  auto stream = fixture.makeStream("u1", rangeBase(0), rangeBase(0) + 9);
  struct Case {
    std::string id;
    int type;
    bool external;
    int result;
    const char* trackClass;  // null: no track
  };
  const Case cases[] = {
      {"a1", 1, true, 0, "AudioSendTrack"}, {"a2", 1, false, 0, "AudioMicTrack"},
      {"v1", 2, true, 0, "VideoSendTrack"}, {"s1", 4, true, 0, "VideoSendTrack"},
      {"", 2, true, -1, nullptr},           {"x1", 3, true, -2, nullptr},
      {"x2", 0, false, -2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " type " + std::to_string(c.type));
    int result = 99;
    fixture.onLoop([&] {
      result = stream->createMediaChannel(c.id, static_cast<MediaChannelType>(c.type), c.external, 7);
    });
    EXPECT_EQ(result, c.result);
    std::shared_ptr<strova::MediaTrack> track = c.id.empty() ? nullptr : stream->findTrack(c.id);
    if (c.trackClass == nullptr) {
      EXPECT_EQ(track, nullptr);
      continue;
    }
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->getMediaChannelType(), c.type);
    EXPECT_NE(std::string(typeid(*track).name()).find(c.trackClass), std::string::npos)
        << typeid(*track).name();
    SsrcInfo info;
    ASSERT_TRUE(stream->ssrcInfo(track->ssrc(), &info));
    EXPECT_EQ(info.channelId, c.id);
    EXPECT_EQ(info.kind, c.type);
    EXPECT_TRUE(info.firstPacket);
    EXPECT_EQ(info.lastRtpTimestamp, -1);
  }
  // A repeat keeps the first track.
  auto first = stream->findTrack("v1");
  int repeat = 99;
  fixture.onLoop([&] { repeat = stream->createMediaChannel("v1", kMediaChannelAudio, true, 0); });
  EXPECT_EQ(repeat, 0);
  EXPECT_EQ(stream->findTrack("v1"), first);
  EXPECT_EQ(log.waitCount("create media channel, channelId=v1, type=2, external=1, deviceIndex=7"), 1u);
  EXPECT_EQ(log.waitCount("channelId is null"), 1u);
  EXPECT_EQ(log.waitCount("unknown MediaChannelType:3"), 1u);
  EXPECT_EQ(log.waitCount("unknown MediaChannelType:0"), 1u);

  // A new user id reaches the stream and every track.
  fixture.onLoop([&] { stream->setUserId("u2"); });
  EXPECT_EQ(stream->getUserId(), "u2");
  fixture.onLoop([&] {
    for (const char* id : {"a1", "a2", "v1", "s1"}) EXPECT_EQ(stream->findTrack(id)->getUserId(), "u2") << id;
  });
}

TEST(SendStreamMedia, AudioReachesTheFarEndOnlyWhileConnected) {
  MediaSetup s({{"mic1", kMediaChannelAudio}});
  tracktest::Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 1 " +
                   s.dir.File("tone.wav"));
  const Wav wav = readWav(s.dir.File("tone.wav"));
  ASSERT_EQ(wav.channels, 2);
  ASSERT_EQ(wav.rate, 48000);
  const size_t block = 480 * 2 * 2;
  ASSERT_GE(wav.pcm.size(), block * 90);
  size_t offset = 0;
  auto push = [&](int blocks, int channels = 2) {
    for (int i = 0; i < blocks; ++i, offset += block) {
      AudioFrame frame{
          reinterpret_cast<uint8_t*>(const_cast<char*>(wav.pcm.data() + offset % (wav.pcm.size() - block))),
          static_cast<int32_t>(block), channels, 48000, static_cast<int64_t>(offset / block * 10)};
      s.stream->sendAudioBuffer(frame, "mic1");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: 10 ms of audio every 10 ms
    }
  };
  const uint32_t ssrc = s.ssrcOf("mic1");
  push(10);  // not connected yet: dropped
  ASSERT_TRUE(s.connect());
  EXPECT_EQ(s.media.Stats(ssrc).received, 0);
  push(30);
  const int whileConnected = s.media.WaitReceived(ssrc, 10).received;
  EXPECT_GE(whileConnected, 10);

  // The stream's own state decides: reported 3, nothing more is sent on the live connection.
  s.fixture.onLoop([&] { s.stream->onStateChanged(kPeerStateDisconnected); });
  std::this_thread::sleep_for(300ms);  // on purpose: what is in flight arrives before the count
  const int before = s.media.Stats(ssrc).received;
  push(30);
  std::this_thread::sleep_for(300ms);  // on purpose: none of these may arrive
  EXPECT_EQ(s.media.Stats(ssrc).received, before);
  s.fixture.onLoop([&] { s.stream->onStateChanged(kPeerStateConnected); });
  push(30);
  EXPECT_GE(s.media.WaitReceived(ssrc, before + 10).received, before + 10);

  // Muting the channel through the stream stops it at the far end; unmuting resumes it.
  {
    LogCapture muteLog;
    s.stream->muteMedia("mic1", true);
    ASSERT_EQ(muteLog.waitCount("peerconnection Mute channelId:mic1"), 1u);
    std::this_thread::sleep_for(300ms);  // on purpose: what is in flight arrives before the count
    const int muted = s.media.Stats(ssrc).received;
    push(30);
    std::this_thread::sleep_for(300ms);  // on purpose: none of these may arrive
    EXPECT_EQ(s.media.Stats(ssrc).received, muted);
    s.stream->muteMedia("mic1", false);
    ASSERT_EQ(muteLog.waitCount("peerconnection Mute channelId:mic1", 2), 2u);
    push(30);
    EXPECT_GE(s.media.WaitReceived(ssrc, muted + 10).received, muted + 10);
  }

  LogCapture log;
  push(1, 3);
  EXPECT_EQ(log.waitCount("invalidate data: "), 1u);
  EXPECT_EQ(log.count(" channel: 3 samplesPerSec: 48000"), 1u);
}

TEST(SendStreamMedia, AccessUnitsDecodeAtTheFarEndAndKeyFrameRequestsReachTheChannel) {
  MediaSetup s({{"cam1", kMediaChannelVideo}, {"cam2", kMediaChannelVideo}});
  tracktest::Shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 40 -c:v libx264 "
      "-bf 0 -g 300 -pix_fmt yuv420p -f h264 " +
      s.dir.File("clip.h264"));
  const auto units = tracktest::ReadAccessUnits(s.dir.File("clip.h264"), "h264");
  ASSERT_EQ(units.size(), 40u);
  ASSERT_TRUE(units[0].key);
  ASSERT_TRUE(s.connect());
  const uint32_t ssrc = s.ssrcOf("cam1");
  auto send = [&](size_t index) {
    MediaPacket packet{const_cast<uint8_t*>(units[index].data.data()),
                       units[index].data.size(),
                       units[index].key,
                       static_cast<int64_t>(index * 33),
                       0,
                       kCodecH264,
                       0};
    s.stream->sendMediaPacket(packet, "cam1");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // on purpose: pacing
  };
  // Frames that need a picture the far end never had: it asks for a key frame.
  for (size_t i = 5; i < 10; ++i) send(i);
  ASSERT_TRUE(eventually([&] { return !s.fixture.recorder().keyFrameRequests().empty(); }, 10s));
  EXPECT_EQ(s.fixture.recorder().keyFrameRequests()[0], "cam1");
  int counter = 0;
  s.fixture.onLoop([&] { counter = s.stream->findTrack("cam1")->getCounter(); });
  EXPECT_GE(counter, 1);
  s.fixture.onLoop([&] { EXPECT_EQ(s.stream->findTrack("cam2")->getCounter(), 0); });

  for (size_t i = 0; i < units.size(); ++i) send(i);
  // The far end counts a frame when it arrives and again once decoded: the last may still be decoding.
  tracktest::FarStats stats;
  testsupport::WaitUntil(
      [&] {
        stats = s.media.Stats(ssrc);
        return stats.received >= 45 && stats.decoded >= 40;
      },
      15s, 100ms);
  EXPECT_GE(stats.received, 45);
  EXPECT_GE(stats.decoded, 40);
  EXPECT_EQ(stats.width, 320);
  EXPECT_EQ(stats.height, 240);

  // A request for an ssrc no channel carries reaches nobody.
  const size_t requests = s.fixture.recorder().keyFrameRequests().size();
  s.stream->OnRequestPLI(0xdeadbeef);
  s.fixture.onLoop([] {});
  EXPECT_EQ(s.fixture.recorder().keyFrameRequests().size(), requests);

  // The used codec was reported once, for H.264 and the stream's encoder bits.
  EXPECT_EQ(s.fixture.recorder().usedCodecs(), (std::vector<std::pair<int, int>>{{0, 0}}));
  s.fixture.onLoop([&] { s.stream->reGenPeerConnection(true); });
  EXPECT_EQ(s.fixture.recorder().usedCodecs().size(), 1u);
}

TEST(SendStreamTracks, RemoteTracksFindTheirChannelsAndStartedTimelinesReArm) {
  EngineFixture fixture;
  FarEnd far(peerProgram(), rangeBase(2), rangeBase(2) + 9);
  ASSERT_TRUE(far.ready());
  auto stream = fixture.makeStream("u1", rangeBase(0), rangeBase(0) + 9);
  LogCapture log;
  fixture.onLoop([&] {
    for (const char* id : {"cam_b", "cam_a"}) stream->createMediaChannel(id, kMediaChannelVideo, true, 0);
    ASSERT_TRUE(stream->createPeerConnection(true));
  });
  struct Case {
    std::string trackId;
    uint32_t ssrc;
    int kind;
    std::string channelId;  // where the ssrc lands
    int type;
  };
  const Case cases[] = {
      {"cam_b", 5001, 1, "cam_b", 2},     // named by the track id
      {"zz_other", 5002, 1, "cam_a", 2},  // first video channel in id order
      {"mic_x", 5003, 0, "mic_x", 1},     // no audio channel: stays the track id
  };
  for (const Case& c : cases)
    far.process().Send("track " + c.trackId + " " + std::to_string(c.ssrc) + " " + std::to_string(c.kind));
  // The far end's tracks come in its offer (an answer can only take up sections an offer made).
  fixture.onLoop([&] { ASSERT_TRUE(stream->answerFarOffer(&far)); });
  ASSERT_TRUE(eventually([&] { return fixture.recorder().events(200203).size() == 3; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trackId);
    const std::string expected = R"({"channelId":")" + c.channelId + R"(","desc":"EV_SSRC_CHANGE","ssrc":")" +
                                 std::to_string(c.ssrc) + R"(","trackId":")" + c.trackId + R"(","type":")" +
                                 std::to_string(c.type) + R"(","userId":"u1"})";
    bool found = false;
    for (const auto& e : fixture.recorder().events(200203))
      found = found || (e.attr == expected && e.level == 1);
    EXPECT_TRUE(found) << expected;
    SsrcInfo info;
    fixture.onLoop([] {});
    ASSERT_TRUE(stream->ssrcInfo(c.ssrc, &info));
    EXPECT_EQ(info.channelId, c.channelId);
    EXPECT_EQ(info.kind, c.type);
  }
  // Send tracks keep their own ssrc.
  EXPECT_EQ(log.waitCount("ssrc not equal, channel=cam_b"), 1u);
  EXPECT_EQ(log.waitCount("onTrack ssrc:5002, trackId:zz_other, realTrackId:cam_a"), 1u);

  // A started timeline moves on by 20 ms when the track is announced again.
  stream->setOutputTs(5001, 1000);
  fixture.onLoop([&] { ASSERT_TRUE(stream->answerFarOffer(&far)); });
  ASSERT_TRUE(eventually([&] { return fixture.recorder().events(200203).size() == 6; }));
  SsrcInfo again;
  ASSERT_TRUE(stream->ssrcInfo(5001, &again));
  EXPECT_EQ(again.outputTimestampMs, 1020);
  EXPECT_TRUE(again.firstPacket);
  EXPECT_EQ(again.lastRtpTimestamp, -1);
  ASSERT_TRUE(stream->ssrcInfo(5002, &again));
  EXPECT_EQ(again.outputTimestampMs, 0);  // never started: stays 0
}

TEST(SendStreamMedia, CapturedFramesReachTheObserverAndGiveTheAverageInterval) {
  EngineFixture fixture;
  auto stream = fixture.makeStream("u1", rangeBase(0), rangeBase(0) + 9);
  fixture.onLoop([&] {
    stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
    ASSERT_TRUE(stream->createPeerConnection(true));
  });
  const uint32_t ssrc = stream->findTrack("cam1")->ssrc();
  std::promise<int> opened;
  stream->getPeerConnection()->StartCamera(
      ssrc, "nodrix-camera-0",
      [&](int code, const std::string&, rtc::VideoResolution) { opened.set_value(code); });
  ASSERT_EQ(opened.get_future().get(), 0);
  ASSERT_TRUE(eventually([&] { return fixture.recorder().capturedFrames("cam1") >= 15; }));
  EXPECT_TRUE(fixture.recorder().capturedFrameValid());
  EXPECT_EQ(fixture.recorder().capturedUser(), "u1");
  EXPECT_EQ(fixture.recorder().capturedUserData(), &fixture.recorder());
  RTCTrackStats entry{};
  rtc::TrackStatsRecord report;
  report.trackId = "cam1";
  report.sendFps = 30;
  stream->fillTrackStats(entry, report);
  EXPECT_EQ(entry.isSend, 1);
  EXPECT_EQ(entry.fps, 30);
  EXPECT_GE(entry.sendFrameInterval, 32u);  // the test-pattern camera runs at 30 fps
  EXPECT_LE(entry.sendFrameInterval, 34u);
  // Taken: the next report starts a new average.
  RTCTrackStats next{};
  stream->fillTrackStats(next, rtc::TrackStatsRecord{});
  EXPECT_EQ(next.sendFrameInterval, 0u);
  fixture.onLoop([&] { stream->deletePeerConnection(); });
}

TEST(SendStreamSettings, BitrateForVideoOnlyAndPushParametersFromTheNextSetUp) {
  EngineFixture fixture;
  LogCapture log;
  auto stream = fixture.makeStream("u1", rangeBase(0), rangeBase(0) + 9);
  fixture.onLoop([&] {
    stream->createMediaChannel("mic1", kMediaChannelAudio, true, 0);
    stream->createMediaChannel("cam1", kMediaChannelVideo, true, 0);
    ASSERT_TRUE(stream->createPeerConnection(true));
    stream->setLocalBitrate("cam1", 800);
    stream->setLocalBitrate("mic1", 64);
    stream->setLocalBitrate("nope", 1);
  });
  rtc::ConnectionSettings settings;
  ASSERT_TRUE(rtc::GetConnectionSettings(stream->getPeerConnection(), &settings));
  EXPECT_EQ(settings.track_bitrates, (std::map<uint32_t, int>{{stream->findTrack("cam1")->ssrc(), 800}}));
  EXPECT_EQ(log.waitCount("SetLocalBitrate, can't find channelId:nope"), 1u);

  // The caller's rectangles are gone before the task runs: the stream copied them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fixture.engine()->getRunLoop()->post([released] { released.wait(); });
  auto* rects = new RoiRect[2]{{8, 8, 64, 64, -5}, {100, 40, 32, 16, 7}};
  PushParam param{};
  param.width = 640;
  param.height = 360;
  param.limitWidth = 1280;
  param.limitHeight = 720;
  param.bitrate = 1200;
  param.fps = 25;
  param.codec = 0x10;
  param.roiCount = 2;
  param.roiRects = rects;
  EXPECT_EQ(stream->setPushParam("cam1", param), 0);
  EXPECT_EQ(stream->setPushParam("mic1", param), 0);  // audio: nothing
  EXPECT_EQ(stream->setPushParam("nope", param), 0);
  delete[] rects;
  release.set_value();
  fixture.onLoop([] {});
  auto video = std::dynamic_pointer_cast<strova::VideoSendTrack>(stream->findTrack("cam1"));
  ASSERT_NE(video, nullptr);
  rtc::VideoEncodeConfig encode;
  fixture.onLoop([&] { encode = video->encodeConfig(); });
  ASSERT_EQ(encode.roi_rects.size(), 2u);
  EXPECT_EQ(encode.roi_rects[1].x, 100);
  EXPECT_EQ(encode.roi_rects[1].qp, 7);
  EXPECT_EQ(log.waitCount("can't find channelId:nope", 2), 2u);
  EXPECT_EQ(stream->codecWord(), 0x10);

  // The connection made before keeps H.264; the next send set-up offers H.265.
  auto videoCodecs = [&] {
    rtc::ConnectionSettings now;
    EXPECT_TRUE(rtc::GetConnectionSettings(stream->getPeerConnection(), &now));
    std::vector<int> codecs;
    for (size_t i = 1; i < now.configuration.codecs.size(); ++i)
      codecs.push_back(now.configuration.codecs[i].codec);
    return codecs;
  };
  EXPECT_EQ(videoCodecs(), (std::vector<int>{0, 5, 0, 5}));
  fixture.onLoop([&] { stream->reGenPeerConnection(true); });
  EXPECT_EQ(videoCodecs(), (std::vector<int>{1, 5}));
}

}  // namespace
