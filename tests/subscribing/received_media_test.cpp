// The receiving stream's media paths, fed by the test in place of the connection: the per-ssrc
// timeline, the wait for the first key frame, the first-packet report, decoded pictures, the
// statistics and external decoding, on a stream of a real engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMediaObserver.h"
#include "base/RunLoop.h"
#include "engine/MediaEngine.h"
#include "stream/P2PStream.h"
#include "stream/RemoteStream.h"
#include "stream/RtpTimeline.h"
#include "strova_api.h"
#include "wait_until.h"

namespace {

using strova::RemoteStream;

// --- the timeline ------------------------------------------------------------------------------

struct TimelineCase {
  const char* what;
  int clock;
  int64_t otherMs;
  std::vector<uint32_t> rtp;
  std::vector<int64_t> expected;
  int rolledBackAt;  // index of the packet that rolls back, -1 none
  int64_t lastRtp;   // the entry's last RTP timestamp afterwards
};

TEST(RtpTimeline, TurnsRtpTimestampsIntoContinuousMilliseconds) {
  const TimelineCase cases[] = {
      {"video, 90 ticks per ms", 90, 0, {1000, 1900, 2800}, {0, 10, 20}, -1, 2800},
      {"audio, 48 ticks per ms", 48, 0, {48000, 48960, 49920}, {0, 20, 40}, -1, 49920},
      {"a wrap past 2^32 advances by 495 ticks", 90, 0, {4294967000u, 200}, {0, 5}, 1, 200},
      {"a step back still advances, the last stays", 90, 0, {90000, 45000}, {0, 500}, 1, 90000},
      {"a jump of more than half the range is a step back across the wrap",
       90,
       0,
       {100, 100u + 0x80000000u + 10},
       {0, 23860929},
       1,
       100},
      {"a timeline starts where the other medium stands", 48, 1234, {5000, 5960}, {1234, 1254}, -1, 5960},
      {"the same timestamp twice", 90, 0, {9000, 9000, 9090}, {0, 0, 1}, -1, 9090},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.what);
    strova::SsrcInfo info;
    for (size_t i = 0; i < c.rtp.size(); ++i) {
      const strova::TimelineStep step = strova::advanceTimeline(info, c.rtp[i], c.clock, c.otherMs);
      EXPECT_EQ(step.timestampMs, c.expected[i]) << "packet " << i;
      EXPECT_EQ(step.rtpMs, c.rtp[i] / static_cast<uint32_t>(c.clock)) << "packet " << i;
      EXPECT_EQ(step.rolledBack, static_cast<int>(i) == c.rolledBackAt) << "packet " << i;
    }
    EXPECT_EQ(info.lastRtpTimestamp, c.lastRtp);
  }
}

TEST(RtpTimeline, KeepsTheRemainderOfEveryStep) {
  // 29.97 frames per second: 3003 ticks a frame. A thousand frames are 33366 ms; dividing each
  // step on its own would give 33000.
  strova::SsrcInfo info;
  uint32_t rtp = 123456;
  strova::advanceTimeline(info, rtp, 90, 0);
  int64_t last = 0;
  for (int i = 1; i <= 1000; ++i) {
    rtp += 3003;
    last = strova::advanceTimeline(info, rtp, 90, 0).timestampMs;
  }
  EXPECT_EQ(last, 1000LL * 3003 / 90);
  // Audio of 20 ms packets at 44.1 kHz-like odd steps keeps its remainder too.
  strova::SsrcInfo audio;
  strova::advanceTimeline(audio, 1000, 48, 0);
  int64_t audioLast = 0;
  for (int i = 1; i <= 100; ++i)
    audioLast = strova::advanceTimeline(audio, 1000 + i * 1001u, 48, 0).timestampMs;
  EXPECT_EQ(audioLast, 100LL * 1001 / 48);
}

// --- the stream's frame paths -----------------------------------------------------------------

struct Delivered {
  std::string channel;
  bool video = false;
  int64_t timestamp = 0, engineTime = 0, rtpTime = 0;
  bool key = false;
  int codec = -1;
  std::string bytes;
};

class MediaRecorder : public IMediaObserver {
 public:
  explicit MediaRecorder(strova::BaseStream** stream) : m_stream(stream) {}
  ~MediaRecorder() override { joinProbes(); }
  void onRemoteMediaChannelFirstPacket(const char* userId, const char* channelId, MediaChannelType type,
                                       void*) override {
    // The stream's ssrc lock must be free here: the application may call back into the engine.
    // Another thread takes it, so a lock still held shows as a wait that runs out, not a hang.
    const bool lockFree = *m_stream == nullptr || ssrcLockFree(*m_stream);
    std::lock_guard<std::mutex> lock(m_mutex);
    firsts.push_back(std::string(userId) + " " + channelId + " " + std::to_string(type));
    if (!lockFree) ++firstsUnderLock;
  }
  // The probe threads end once the stream has let its lock go.
  void joinProbes() {
    std::vector<std::thread> probes;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      probes.swap(m_probes);
    }
    for (std::thread& t : probes) t.join();
  }
  void onRemoteEncodedVideo(const char*, const MediaPacket& p, const char* channelId, MediaChannelType,
                            void*) override {
    add(channelId, true, p);
  }
  void onRemoteEncodedAudio(const char*, const MediaPacket& p, const char* channelId, MediaChannelType,
                            void*) override {
    add(channelId, false, p);
  }
  void onRemoteVideoFrame(const char* userId, const VideoFrame& frame, const char* channelId,
                          void*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    frames.push_back(frame);
    frameOwners.push_back(std::string(userId) + " " + channelId);
  }
  void add(const char* channelId, bool video, const MediaPacket& p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    packets.push_back(Delivered{channelId, video, p.timestamp, p.engineTime, p.rtpTime, p.keyFrame, p.codec,
                                std::string(reinterpret_cast<const char*>(p.data), p.size)});
  }
  std::mutex m_mutex;
  std::vector<std::string> firsts;
  int firstsUnderLock = 0;
  std::vector<Delivered> packets;
  std::vector<VideoFrame> frames;
  std::vector<std::string> frameOwners;

 private:
  bool ssrcLockFree(strova::BaseStream* stream) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread probe([stream, taken] {
      strova::SsrcInfo info;
      stream->ssrcInfo(1000, &info);
      *taken = true;
    });
    testsupport::WaitUntil([&] { return taken->load(); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_probes.push_back(std::move(probe));
    return taken->load();
  }

  strova::BaseStream** m_stream;
  std::vector<std::thread> m_probes;
};

class Lines {
 public:
  Lines() { MediaRegisterLogFunc(&Lines::onLine, this); }
  ~Lines() { MediaRegisterLogFunc(nullptr, nullptr); }
  // Lines reach the sink from its own thread: waits up to 2 s for a first one (a text that must not
  // come takes the whole 2 s).
  size_t count(const std::string& text) {
    size_t n = 0;
    testsupport::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_mutex);
          n = 0;
          for (const auto& l : m_lines) n += l.find(text) != std::string::npos ? 1 : 0;
          return n > 0;
        },
        std::chrono::seconds(2), std::chrono::milliseconds(20));
    return n;
  }

 private:
  static void onLine(const char* line, void* self) {
    auto* me = static_cast<Lines*>(self);
    std::lock_guard<std::mutex> lock(me->m_mutex);
    me->m_lines.emplace_back(line);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class ReceivedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    m_engine = CreateStrovaEngine(false, 0);
    ASSERT_NE(m_engine, nullptr);
    m_engine->RegisterMediaObserver(&m_recorder, nullptr);
    m_stream = std::make_shared<RemoteStream>("gw", static_cast<strova::MediaEngine*>(m_engine));
    m_stream->setStreamConfig(strova::StreamConfig{});
    m_raw = m_stream.get();
    m_stream->addChannel("track_video0", kMediaChannelVideo);
    m_stream->addChannel("track_audio0", kMediaChannelAudio);
    m_stream->OnTrack(rtc::TrackInfo{"track_video0", 1000, 1, ""}, rtc::CodecInfo{});
    m_stream->OnTrack(rtc::TrackInfo{"track_audio0", 2000, 0, ""}, rtc::CodecInfo{});
  }
  void TearDown() override {
    m_recorder.joinProbes();
    EXPECT_EQ(m_recorder.firstsUnderLock, 0) << "first packets reported under the ssrc lock";
    m_raw = nullptr;
    m_stream.reset();
    DestroyStrovaEngine(m_engine);
  }
  // One encoded frame through the stream as the connection hands it over.
  rtc::EncodedFrame feed(uint32_t ssrc, bool video, bool key, uint32_t rtp, int64_t time = 5, int codec = 0,
                         int64_t capture = 0) {
    std::string bytes = video ? std::string("\0\0\0\1\x65video", 10) : std::string("opus");
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    rtc::EncodedFrame f;
    f.kind = video ? 1 : 0;
    f.key_frame = key;
    f.data = data;
    f.size = static_cast<int32_t>(bytes.size());
    f.timestamp = time;
    f.codec = codec;
    f.rtp_timestamp = rtp;
    f.engine_time = capture;
    m_stream->OnReceivedFrame(ssrc, f);
    std::free(f.data);  // the engine's buffer, unless the stream took it
    return f;
  }
  std::vector<Delivered> delivered() {
    std::lock_guard<std::mutex> lock(m_recorder.m_mutex);
    return m_recorder.packets;
  }
  std::vector<std::string> firsts() {
    std::lock_guard<std::mutex> lock(m_recorder.m_mutex);
    return m_recorder.firsts;
  }

  Lines m_lines;
  strova::BaseStream* m_raw = nullptr;
  MediaRecorder m_recorder{&m_raw};
  quvix::IMediaEngine* m_engine = nullptr;
  std::shared_ptr<RemoteStream> m_stream;
};

TEST_F(ReceivedMedia, VideoWaitsForAKeyFrameAudioStartsAtOnceOnOneTimeline) {
  feed(1000, true, false, 1000);
  feed(1000, true, false, 1900);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(m_lines.count("skip receive ssrc:1000 type:video count:0 timestamp:5 rtp time:1900"), 1u);

  feed(1000, true, true, 2800, 5, 4, 3900000000000);
  feed(1000, true, false, 3700, 5, 2);
  feed(2000, false, false, 48000);
  feed(2000, false, false, 48960, 5, 9);
  feed(1000, true, false, 0, 777);  // no RTP timestamp: the engine's time value stays

  EXPECT_EQ(firsts(), (std::vector<std::string>{"gw track_video0 2", "gw track_audio0 1"}));
  const std::vector<Delivered> d = delivered();
  ASSERT_EQ(d.size(), 5u);
  struct Expect {
    const char* channel;
    int64_t timestamp, rtpTime;
    int codec;
    bool key;
  } expected[] = {{"track_video0", 0, 31, 4, true},
                  {"track_video0", 10, 41, 0, false},
                  {"track_audio0", 10, 1000, 5, false},  // audio starts where video stands
                  {"track_audio0", 30, 1020, 5, false},
                  {"track_video0", 777, 0, 0, false}};
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d[i].channel, expected[i].channel);
    EXPECT_EQ(d[i].timestamp, expected[i].timestamp);
    EXPECT_EQ(d[i].rtpTime, expected[i].rtpTime);
    EXPECT_EQ(d[i].codec, expected[i].codec);
    EXPECT_EQ(d[i].key, expected[i].key);
  }
  EXPECT_EQ(d[0].engineTime, 3900000000000) << "the sender's capture time is passed on";
  EXPECT_EQ(d[0].bytes, std::string("\0\0\0\1\x65video", 10));
  EXPECT_EQ(m_lines.count("receive ssrc:1000 type:video count:1 timestamp:0 rtp time:2800"), 1u);
  EXPECT_EQ(m_lines.count("receive ssrc:2000 type:audio count:1 timestamp:10 rtp time:48000"), 1u);

  // A new report of the ssrc's track re-arms the wait and moves the timeline on by 20 ms.
  m_stream->OnTrack(rtc::TrackInfo{"track_video0", 1000, 1, ""}, rtc::CodecInfo{});
  feed(1000, true, false, 90000);
  feed(1000, true, true, 99000);
  feed(1000, true, false, 99900);
  const std::vector<Delivered> after = delivered();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[5].timestamp, 30);
  EXPECT_EQ(after[6].timestamp, 40);
  EXPECT_EQ(firsts().size(), 3u);
}

TEST_F(ReceivedMedia, FramesOfUnknownSsrcsAndWithoutObserverAreNotDelivered) {
  feed(3000, true, true, 1000);
  EXPECT_EQ(m_lines.count("trackId is empty, ssrc:3000"), 1u);
  rtc::DecodedFrame picture;
  std::vector<uint8_t> pixels(16 * 16 * 3 / 2);
  picture.width = 16;
  picture.height = 16;
  picture.data = pixels.data();
  picture.time = 100;
  EXPECT_EQ(m_stream->OnDecodedFrame(3000, picture), 0);
  EXPECT_TRUE(delivered().empty());

  // Without an observer nothing is touched: the first-packet flag stays set for later.
  m_engine->RegisterMediaObserver(nullptr, nullptr);
  feed(1000, true, true, 1000);
  strova::SsrcInfo info;
  ASSERT_TRUE(m_stream->ssrcInfo(1000, &info));
  EXPECT_TRUE(info.firstPacket);
  EXPECT_EQ(info.frameCount, 0);
  // Decoded pictures still feed the frame-interval statistics.
  for (int64_t t : {100, 140, 180, 230}) {
    picture.time = t;
    m_stream->OnDecodedFrame(1000, picture);
  }
  RTCTrackStats entry{};
  entry.isSend = 1;
  rtc::TrackStatsRecord record;
  record.trackId = "track_video0";
  record.recvFps = 25;
  m_stream->fillTrackStats(entry, record);
  EXPECT_EQ(entry.isSend, 0);
  EXPECT_EQ(entry.fps, 25);
  EXPECT_EQ(entry.recvFrameInterval, 43u);  // (40 + 40 + 50) / 3
  RTCTrackStats again{};
  m_stream->fillTrackStats(again, record);
  EXPECT_EQ(again.recvFrameInterval, 0u) << "each pass averages and resets";
}

TEST_F(ReceivedMedia, DecodedPicturesKeepTheirFormatSizeAndTimes) {
  struct Case {
    int format, width, height, expectedType;
  } cases[] = {{rtc::kPixelNV12, 1280, 720, 3}, {rtc::kPixelI420, 1280, 720, 0}, {7, 640, 360, 0}};
  std::vector<uint8_t> pixels(1280 * 720 * 3 / 2);
  for (const Case& c : cases) {
    rtc::DecodedFrame picture;
    picture.pixel_format = c.format;
    picture.width = c.width;
    picture.height = c.height;
    picture.rtp_timestamp = 900090;
    picture.engine_time = 3900000000123;
    picture.data = pixels.data();
    EXPECT_EQ(m_stream->OnDecodedFrame(1000, picture), 0);
  }
  std::lock_guard<std::mutex> lock(m_recorder.m_mutex);
  ASSERT_EQ(m_recorder.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const VideoFrame& f = m_recorder.frames[i];
    EXPECT_EQ(f.type, cases[i].expectedType);
    EXPECT_EQ(f.width, cases[i].width);
    EXPECT_EQ(f.length, cases[i].width * cases[i].height * 3 / 2);
    EXPECT_EQ(f.timestamp, 10001);
    EXPECT_EQ(f.engineTime, 3900000000123);
    EXPECT_EQ(m_recorder.frameOwners[i], "gw track_video0");
  }
}

TEST_F(ReceivedMedia, ExternalDecodingTakesAndFreesVideoBuffersOnly) {
  m_stream->useExternalDecoder(true);
  const rtc::EncodedFrame video = feed(1000, true, true, 1000);
  EXPECT_EQ(video.data, nullptr) << "the stream took the video buffer (and freed it: ASan checks)";
  const rtc::EncodedFrame audio = feed(2000, false, false, 48000);
  EXPECT_NE(audio.data, nullptr) << "audio stays the engine's";
  const std::vector<Delivered> d = delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].bytes, std::string("\0\0\0\1\x65video", 10));
  EXPECT_EQ(d[1].bytes, "opus");
}

// One encoded frame (a video access unit or an audio packet) handed to a stream as the connection
// hands it over; the bytes stay the caller's.
void feedEncoded(strova::BaseStream& stream, uint32_t ssrc, bool video, bool key, uint32_t rtp, int64_t time,
                 int64_t engineTime) {
  std::string bytes = video ? std::string("\0\0\0\1\x65video", 10) : std::string("opus");
  rtc::EncodedFrame frame;
  frame.kind = video ? 1 : 0;
  frame.key_frame = key;
  frame.data = reinterpret_cast<uint8_t*>(&bytes[0]);
  frame.size = static_cast<int32_t>(bytes.size());
  frame.timestamp = time;
  frame.rtp_timestamp = rtp;
  frame.engine_time = engineTime;
  stream.OnReceivedFrame(ssrc, frame);
}

// The peer-to-peer stream reports its first packets as the receiving stream does: after the flag
// was tested and cleared under the ssrc lock, with the lock released.
TEST(ReceivedP2PMedia, FirstPacketsAreReportedOutsideTheSsrcLock) {
  auto* engine = static_cast<strova::MediaEngine*>(CreateStrovaEngineP2P(0, 0));
  ASSERT_NE(engine, nullptr);
  strova::BaseStream* raw = nullptr;
  MediaRecorder recorder(&raw);
  engine->RegisterMediaObserver(&recorder, nullptr);
  auto stream = std::make_shared<strova::P2PStream>("op", engine);
  stream->setStreamConfig(strova::StreamConfig{});
  raw = stream.get();
  stream->OnTrack(rtc::TrackInfo{"track_video0", 1000, 1, ""}, rtc::CodecInfo{});
  stream->OnTrack(rtc::TrackInfo{"track_audio0", 2000, 0, ""}, rtc::CodecInfo{});
  engine->getRunLoop()->invoke([] {});  // the track reports are handled on the engine's loop
  struct Feed {
    uint32_t ssrc;
    bool video, key;
  } feeds[] = {{1000, true, false},
               {1000, true, true},
               {1000, true, false},
               {2000, false, false},
               {2000, false, false}};
  for (const Feed& f : feeds) feedEncoded(*stream, f.ssrc, f.video, f.key, 0, 5, 0);
  recorder.joinProbes();
  {
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.firsts, (std::vector<std::string>{" track_video0 2", " track_audio0 1"}));
    EXPECT_EQ(recorder.firstsUnderLock, 0) << "first packets reported under the ssrc lock";
    EXPECT_EQ(recorder.packets.size(), 4u);  // video from its key frame on
  }
  strova::SsrcInfo info;
  ASSERT_TRUE(stream->ssrcInfo(1000, &info));
  EXPECT_FALSE(info.firstPacket);
  raw = nullptr;
  stream.reset();
  DestroyStrovaEngine(engine);
}

// One receive step serves both streams. Where they differ it is named by the stream's
// ReceiveTimes: the subscribing stream puts every ssrc on its continuous timeline (times from the
// RTP timestamps, the engine time passed on, the "skip receive" line while it waits for a key
// frame); the peer-to-peer stream hands the connection's time value on as it comes, with engine
// and RTP time 0 and no such line. Both name each frame by its ssrc's route, which the
// peer-to-peer stream renews when its peer changes.
TEST(ReceiveSteps, SubscribingStreamKeepsATimelineThePeerToPeerStreamPassesTimesOn) {
  Lines lines;
  struct Feed {
    bool video, key;
    uint32_t rtp;
    int64_t time, engine;
  };
  const Feed feeds[] = {{true, false, 1000, 5, 38},
                        {true, true, 2800, 7, 39},
                        {true, false, 3700, 9, 40},
                        {false, false, 48000, 11, 41}};
  struct Expect {
    int64_t timestamp, engineTime, rtpTime;
  };
  struct Case {
    const char* what;
    bool p2p;
    uint32_t videoSsrc, audioSsrc;
    std::vector<Expect> expected;
    const char* sender;
  };
  const Case cases[] = {
      {"subscribing stream", false, 1100, 2100, {{0, 39, 31}, {10, 40, 41}, {10, 41, 1000}}, "gw"},
      {"peer-to-peer stream", true, 1200, 2200, {{7, 0, 0}, {9, 0, 0}, {11, 0, 0}}, "gw_0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* engine =
        static_cast<strova::MediaEngine*>(c.p2p ? CreateStrovaEngineP2P(0, 0) : CreateStrovaEngine(false, 0));
    ASSERT_NE(engine, nullptr);
    strova::BaseStream* raw = nullptr;
    MediaRecorder recorder(&raw);
    engine->RegisterMediaObserver(&recorder, nullptr);
    std::shared_ptr<strova::BaseStream> stream;
    if (c.p2p) {
      stream = std::make_shared<strova::P2PStream>("op", engine);
    } else {
      auto remote = std::make_shared<RemoteStream>("gw", engine);
      remote->addChannel("track_video0", kMediaChannelVideo);
      remote->addChannel("track_audio0", kMediaChannelAudio);
      stream = remote;
    }
    stream->setStreamConfig(strova::StreamConfig{});
    raw = stream.get();
    stream->OnTrack(rtc::TrackInfo{"track_video0", c.videoSsrc, 1, ""}, rtc::CodecInfo{});
    stream->OnTrack(rtc::TrackInfo{"track_audio0", c.audioSsrc, 0, ""}, rtc::CodecInfo{});
    engine->getRunLoop()->invoke([] {});  // the track reports are handled on the engine's loop
    const uint8_t picture[6] = {1, 2, 3, 4, 5, 6};
    rtc::DecodedFrame decoded;
    decoded.width = 2;
    decoded.height = 2;
    decoded.data = picture;
    stream->OnDecodedFrame(c.videoSsrc, decoded);
    if (c.p2p) {
      // The peer changes: the ssrc's route names the new one from now on.
      static_cast<strova::P2PStream*>(stream.get())->connect2Peer("gw_0");
      engine->getRunLoop()->invoke([] {});
    }
    for (const Feed& f : feeds) {
      feedEncoded(*stream, f.video ? c.videoSsrc : c.audioSsrc, f.video, f.key, f.rtp, f.time, f.engine);
    }
    stream->OnDecodedFrame(c.videoSsrc, decoded);
    recorder.joinProbes();
    {
      std::lock_guard<std::mutex> lock(recorder.m_mutex);
      ASSERT_EQ(recorder.packets.size(), c.expected.size());
      for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(recorder.packets[i].timestamp, c.expected[i].timestamp) << "packet " << i;
        EXPECT_EQ(recorder.packets[i].engineTime, c.expected[i].engineTime) << "packet " << i;
        EXPECT_EQ(recorder.packets[i].rtpTime, c.expected[i].rtpTime) << "packet " << i;
      }
      const std::string sender = c.sender;
      EXPECT_EQ(recorder.firsts,
                (std::vector<std::string>{sender + " track_video0 2", sender + " track_audio0 1"}));
      EXPECT_EQ(recorder.frameOwners,
                (std::vector<std::string>{std::string(c.p2p ? "" : "gw") + " track_video0",
                                          sender + " track_video0"}));
    }
    const std::string skip = "skip receive ssrc:" + std::to_string(c.videoSsrc) + " ";
    EXPECT_EQ(lines.count(skip), c.p2p ? 0u : 1u);
    raw = nullptr;
    stream.reset();
    DestroyStrovaEngine(engine);
  }
}

}  // namespace
