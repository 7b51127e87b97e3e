// MediaStorager against files that ffmpeg made and ffprobe reads back.
#include "manager/record/media_storager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "common/sdk_logger.h"
#include "line_recorder.h"
#include "log_site_clock.h"
#include "media_fixture.h"
#include "temp_dir.h"
#include "testbed_env.h"

using mediafixture::Packet;

namespace {

// Fixtures made once for the whole group.
struct Fixtures {
  std::vector<Packet> h264, h265, opus;
  // The same video with three-byte start codes: h264_short after each packet's first unit (as
  // encoders commonly write them), the *_only ones everywhere.
  std::vector<Packet> h264_short, h264_short_only, h265_short_only;
};
Fixtures* g_fixtures = nullptr;

// Each four-byte start code from the from-th unit of every packet on loses its leading zero.
std::vector<Packet> ShortenStartCodes(std::vector<Packet> packets, int from) {
  for (auto& p : packets) {
    std::vector<uint8_t> out;
    int unit = 0;
    const auto& d = p.data;
    for (size_t i = 0; i < d.size(); ++i) {
      const bool long_code =
          i + 4 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
      if (long_code && unit++ >= from) continue;  // drop the first zero of the code
      out.push_back(d[i]);
    }
    p.data = std::move(out);
  }
  return packets;
}

// A clock that follows the media: steady time is the packet's time, local time 2024-05-06 07:08:00
// plus the same seconds (or frozen).
struct MediaClock {
  int64_t now_ms = 0;
  bool frozen_wall = false;
  MediaStorager::Clock clock() {
    return {[this] { return now_ms; },
            [this] {
              std::tm tm{};
              tm.tm_year = 124;
              tm.tm_mon = 4;
              tm.tm_mday = 6;
              tm.tm_hour = 7;
              tm.tm_min = 8;
              tm.tm_sec = frozen_wall ? 0 : static_cast<int>(now_ms / 1000);
              return tm;
            }};
  }
};

void Feed(MediaStorager& storager, MediaClock& clock, const std::vector<Packet>& packets,
          int64_t base_ms = 0) {
  for (const auto& p : packets) {
    clock.now_ms = base_ms + p.ms;
    storager.Write(p.data.data(), static_cast<int32_t>(p.data.size()), base_ms + p.ms, p.audio, p.key);
  }
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class MediaStoragerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_fixtures = new Fixtures;
    const std::string d = testsupport::BinaryDir() + "/tmp";
    mkdir(d.c_str(), 0755);
    const std::string h264 = mediafixture::MakeVideo(d, "libx264", 7, 320, 240);
    const std::string h265 = mediafixture::MakeVideo(d, "libx265", 2, 640, 360);
    const std::string opus = mediafixture::MakeOpus(d, 7);
    ASSERT_FALSE(h264.empty() || h265.empty() || opus.empty()) << "ffmpeg could not make the fixtures";
    g_fixtures->h264 = mediafixture::ReadPackets(h264, false);
    g_fixtures->h265 = mediafixture::ReadPackets(h265, false);
    g_fixtures->opus = mediafixture::ReadPackets(opus, true);
    g_fixtures->h264_short = ShortenStartCodes(g_fixtures->h264, 1);
    g_fixtures->h264_short_only = ShortenStartCodes(g_fixtures->h264, 0);
    g_fixtures->h265_short_only = ShortenStartCodes(g_fixtures->h265, 0);
  }
  static void TearDownTestSuite() {
    delete g_fixtures;
    g_fixtures = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(g_fixtures->h264.size(), 200u);
    ASSERT_TRUE(g_fixtures->h264.front().key);
    // Key frames as the gateways send them: four-byte start codes, the parameter sets first.
    for (const auto* video : {&g_fixtures->h264, &g_fixtures->h265}) {
      const auto& d = video->front().data;
      ASSERT_GT(d.size(), 4u);
      ASSERT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    }
    ASSERT_LT(g_fixtures->h264_short.front().data.size(), g_fixtures->h264.front().data.size());
    ASSERT_LT(g_fixtures->h264_short_only.front().data.size(), g_fixtures->h264_short.front().data.size());
    ASSERT_LT(g_fixtures->h265_short_only.front().data.size(), g_fixtures->h265.front().data.size());
  }

  testsupport::TempDir out_;
  MediaClock clock_;
};

TEST_F(MediaStoragerTest, RotatesH264WithOpusIntoConsecutivePlayableFiles) {
  const auto packets = mediafixture::Interleave(g_fixtures->h264, g_fixtures->opus);
  {
    MediaStorager storager(clock_.clock());
    storager.Setup(out_.path() + "/rec/gw1_video2_%DT%T", "ts", 2, 3);
    Feed(storager, clock_, packets);
    storager.Close();
  }
  const auto files = FilesIn(out_.path() + "/rec");
  ASSERT_EQ(files.size(), 3u);  // 0-3 s, 3-6 s, 6-7 s
  const std::regex name("gw1_video2_2024-05-06T07-08-0[0-9]\\.ts");
  size_t video_total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_TRUE(std::regex_match(files[i], name));
    const auto probe = mediafixture::ProbeFile(out_.path() + "/rec/" + files[i]);
    ASSERT_TRUE(probe.ok);
    ASSERT_EQ(probe.streams.size(), 2u);
    const int v = probe.index_of("h264");
    const int a = probe.index_of("opus");
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    const auto vpts = probe.pts(v);
    ASSERT_FALSE(vpts.empty());
    EXPECT_EQ(vpts.front(), 90);  // the opening key frame: relative time 1 ms
    EXPECT_TRUE(std::is_sorted(vpts.begin(), vpts.end()));
    EXPECT_EQ(std::adjacent_find(vpts.begin(), vpts.end()), vpts.end()) << "repeated pts";
    const auto apts = probe.pts(a);
    EXPECT_TRUE(std::is_sorted(apts.begin(), apts.end()));
    EXPECT_GT(apts.size(), 0u);
    video_total += vpts.size();
    if (i + 1 < files.size()) {
      EXPECT_EQ(vpts.size(), 90u) << "three seconds of 30 fps per file";
    }
  }
  // Every frame went into exactly one file: nothing lost at the cuts.
  EXPECT_EQ(video_total, g_fixtures->h264.size());
}

TEST_F(MediaStoragerTest, DeclaredPictureSizeByCodec) {
  struct Case {
    const char* name;
    const std::vector<Packet>* video;
    int32_t codec_id, width, height;
    const char* probe_codec;
    const char* codec_tag;  // how the transport stream declares it: stream type 0x1b, or "HEVC"
  } cases[] = {
      {"h264 declares 1280x720", &g_fixtures->h264, 27, 1280, 720, "h264", "0x001b"},
      {"h265 declares its SPS size", &g_fixtures->h265, 173, 640, 360, "hevc", "0x43564548"},
      {"h264 with three-byte start codes behind the first unit", &g_fixtures->h264_short, 27, 1280, 720,
       "h264", "0x001b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir out;
    LineRecorder lines;
    MediaStorager storager(clock_.clock());
    storager.Setup(out.path() + "/v", "ts", 0, 0);
    Feed(storager, clock_, *c.video);
    EXPECT_EQ(storager.codec_id(), c.codec_id);
    EXPECT_EQ(storager.width(), c.width);
    EXPECT_EQ(storager.height(), c.height);
    const std::string path = storager.dst_path();
    storager.Close();
    const auto probe = mediafixture::ProbeFile(path);
    ASSERT_TRUE(probe.ok);
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].codec, c.probe_codec);
    EXPECT_EQ(probe.streams[0].codec_tag, c.codec_tag);
    EXPECT_EQ(probe.count(0), static_cast<int>(c.video->size()));
  }
}

TEST_F(MediaStoragerTest, KeyFrameWithoutAFourByteStartCodeOpensWithoutParameterSets) {
  struct Case {
    const char* name;
    const std::vector<Packet>* video;
  } cases[] = {
      {"h264, three-byte codes only", &g_fixtures->h264_short_only},
      {"h265, three-byte codes only", &g_fixtures->h265_short_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir out;
    LineRecorder lines;
    MediaStorager storager(clock_.clock());
    storager.Setup(out.path() + "/v", "ts", 0, 0);
    Feed(storager, clock_, std::vector<Packet>(c.video->begin(), c.video->begin() + 30));
    EXPECT_EQ(storager.codec_id(), 226);
    EXPECT_TRUE(storager.opened());
    EXPECT_EQ(lines.count("[MediaStorager::Init] sps_index:-1,vps_index:0"), 1u);
    EXPECT_EQ(lines.count("GetSpps() len: "), 0u) << "no parameter sets is no failure here";
    const std::string path = storager.dst_path();
    storager.Close();
    EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{"v.ts"});
    const auto probe = mediafixture::ProbeFile(path);
    ASSERT_TRUE(probe.ok);
    ASSERT_EQ(probe.streams.size(), 1u);
    // 226 is no codec a transport stream knows: it goes in as private data (stream type 6), which
    // ffprobe reads by sniffing its content; TS carries no extradata to read back.
    EXPECT_EQ(probe.streams[0].codec_tag, "0x0006");
    EXPECT_EQ(probe.count(0), 30);
  }
}

TEST_F(MediaStoragerTest, NothingOpensBeforeAKeyFrameWithParameterSets) {
  LineRecorder lines;
  // The far end's frames make these lines fire at its pace: the test reads each of them.
  testsupport::ScopedUnlimitedLogSites unlimited;
  MediaStorager storager(clock_.clock());
  storager.Setup(out_.path() + "/r", "ts", 2, 0);
  const auto& h264 = g_fixtures->h264;
  // Delta frames and audio first: dropped.
  std::vector<Packet> early(h264.begin() + 1, h264.begin() + 10);
  early.push_back(g_fixtures->opus[0]);
  Feed(storager, clock_, early);
  // A key frame stripped of its parameter sets (only its last start code and slice): still nothing.
  Packet bare = h264[30];
  ASSERT_TRUE(bare.key);
  size_t last = 0;
  for (size_t i = 0; i + 4 <= bare.data.size(); ++i) {
    if (bare.data[i] == 0 && bare.data[i + 1] == 0 && bare.data[i + 2] == 0 && bare.data[i + 3] == 1)
      last = i;
  }
  bare.data.erase(bare.data.begin(), bare.data.begin() + static_cast<long>(last));
  Feed(storager, clock_, {bare});
  EXPECT_FALSE(storager.opened());
  EXPECT_TRUE(FilesIn(out_.path()).empty());
  EXPECT_GE(lines.count("[MediaStorager::Init] GetSpps() len: "), 1u);
  EXPECT_GE(lines.count("[MediaStorager::WriteData] init fail "), 1u);
  EXPECT_GE(lines.count("[MediaStorager::WriteData] not ready skip frame"), early.size());
  // The next whole key frame opens; only it and what follows are in the file.
  std::vector<Packet> rest(h264.begin() + 60, h264.end());
  Feed(storager, clock_, rest);
  EXPECT_TRUE(storager.opened());
  const std::string path = storager.dst_path();
  storager.Close();
  const auto probe = mediafixture::ProbeFile(path);
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.count(probe.index_of("h264")), static_cast<int>(rest.size()));
}

TEST_F(MediaStoragerTest, FailedHeaderLeavesNoFile) {
  // FLV cannot carry H.265: the header fails after the file was created.
  LineRecorder lines;
  MediaStorager storager(clock_.clock());
  storager.Setup(out_.path() + "/out.flv", "flv", 0, 0);
  Feed(storager, clock_, {g_fixtures->h265[0]});
  EXPECT_FALSE(storager.opened());
  EXPECT_FALSE(Exists(out_.path() + "/out.flv"));
  EXPECT_EQ(lines.count("[MediaStorager::Init] avformat_write_header error: "), 1u);
  storager.Close();
}

TEST_F(MediaStoragerTest, RotationsWithinOneSecondKeepEveryFile) {
  clock_.frozen_wall = true;
  {
    MediaStorager storager(clock_.clock());
    storager.Setup(out_.path() + "/gw1_%DT%T", "ts", 0, 1);
    Feed(storager, clock_, std::vector<Packet>(g_fixtures->h264.begin(), g_fixtures->h264.begin() + 90));
    storager.Close();
  }
  const auto files = FilesIn(out_.path());
  const std::vector<std::string> expected = {"gw1_2024-05-06T07-08-00.ts", "gw1_2024-05-06T07-08-00_1.ts",
                                             "gw1_2024-05-06T07-08-00_2.ts"};
  EXPECT_EQ(files, expected);
  for (const auto& f : files) {
    const auto probe = mediafixture::ProbeFile(out_.path() + "/" + f);
    ASSERT_TRUE(probe.ok) << f;
    EXPECT_EQ(probe.count(0), 30) << f;
  }
}

TEST_F(MediaStoragerTest, ReopenedStoragerStartsAtTheFirstTick) {
  // Two seconds of video with its audio, twice through one storager: the second output's video and
  // audio start afresh, not behind the first output's last relative times.
  const auto packets =
      mediafixture::Interleave(std::vector<Packet>(g_fixtures->h264.begin(), g_fixtures->h264.begin() + 60),
                               std::vector<Packet>(g_fixtures->opus.begin(), g_fixtures->opus.begin() + 100));
  MediaStorager storager(clock_.clock());
  std::vector<std::string> paths;
  for (int round = 0; round < 2; ++round) {
    storager.Setup(out_.path() + "/round" + std::to_string(round), "ts", 2, 0);
    Feed(storager, clock_, packets, round * 100000);
    paths.push_back(storager.dst_path());
    storager.Close();
  }
  std::vector<int64_t> first_audio;
  for (const auto& path : paths) {
    const auto probe = mediafixture::ProbeFile(path);
    ASSERT_TRUE(probe.ok) << path;
    const auto pts = probe.pts(probe.index_of("h264"));
    ASSERT_EQ(pts.size(), 60u);
    EXPECT_EQ(pts.front(), 90) << path;
    EXPECT_EQ(pts[1], 33 * 90) << path;
    const auto audio = probe.pts(probe.index_of("opus"));
    ASSERT_FALSE(audio.empty()) << path;
    EXPECT_LT(audio.front(), 100 * 90) << path;  // within the first 100 ms
    if (first_audio.empty()) {
      first_audio = audio;
    } else {
      EXPECT_EQ(audio, first_audio) << "the second output's audio carries the same times";
    }
  }
}

TEST_F(MediaStoragerTest, TimestampCorrectionsKeepPtsRising) {
  // Video: 0 (opening), 40, 40 (repeat -> 73), 20 (older -> 106); audio: 0 (-> 1), 1 (-> 11), 30.
  const auto& key = g_fixtures->h264[0];
  const auto& delta = g_fixtures->h264[1];
  const auto& opus = g_fixtures->opus[0];
  struct Step {
    const Packet* p;
    int64_t ms;
  } steps[] = {{&key, 1000},   {&opus, 1000},  {&delta, 1040}, {&opus, 1001},
               {&delta, 1040}, {&delta, 1020}, {&opus, 1030}};
  std::string path;
  {
    MediaStorager storager(clock_.clock());
    storager.Setup(out_.path() + "/c", "ts", 2, 0);
    for (const auto& s : steps) {
      clock_.now_ms = s.ms;
      storager.Write(s.p->data.data(), static_cast<int32_t>(s.p->data.size()), s.ms, s.p->audio, s.p->key);
    }
    path = storager.dst_path();
  }  // the destructor closes
  const auto probe = mediafixture::ProbeFile(path);
  ASSERT_TRUE(probe.ok);
  const int v = probe.index_of("h264");
  const int a = probe.index_of("opus");
  EXPECT_EQ(probe.pts(v), (std::vector<int64_t>{1 * 90, 40 * 90, 73 * 90, 106 * 90}));
  EXPECT_EQ(probe.pts(a), (std::vector<int64_t>{1 * 90, 11 * 90, 30 * 90}));
}

TEST_F(MediaStoragerTest, KindSelectsTheStreams) {
  struct Case {
    int32_t kind;
    size_t streams;
    bool opens;
  } cases[] = {{0, 1, true}, {2, 2, true}, {1, 0, false}};
  const auto packets =
      mediafixture::Interleave(std::vector<Packet>(g_fixtures->h264.begin(), g_fixtures->h264.begin() + 30),
                               std::vector<Packet>(g_fixtures->opus.begin(), g_fixtures->opus.begin() + 40));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::TempDir out;
    LineRecorder lines;
    MediaStorager storager(clock_.clock());
    storager.Setup(out.path() + "/k", "ts", c.kind, 0);
    Feed(storager, clock_, packets);
    EXPECT_EQ(storager.opened(), c.opens);
    if (c.kind == 0) {
      EXPECT_EQ(lines.count("not ready skip frame"), 0u) << "audio dropped without a line";
    }
    const std::string path = storager.dst_path();
    storager.Close();
    if (!c.opens) {
      EXPECT_TRUE(FilesIn(out.path()).empty());
      continue;
    }
    const auto probe = mediafixture::ProbeFile(path);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.streams.size(), c.streams);
  }
}

// The smallest limit on a single allocation (av_max_alloc) under which libavformat still makes an
// output context for name but no stream in it; 0 when no such limit exists.
size_t LimitThatAllowsTheContextButNoStream(const std::string& name) {
  const int log_level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);  // one "Out of memory" line per try
  size_t found = 0;
  for (size_t limit = 64; limit <= 256 * 1024 && found == 0; limit += 16) {
    av_max_alloc(limit);
    AVFormatContext* context = nullptr;
    const bool made =
        avformat_alloc_output_context2(&context, nullptr, nullptr, name.c_str()) >= 0 && context;
    const bool stream = made && avformat_new_stream(context, nullptr) != nullptr;
    avformat_free_context(context);
    av_max_alloc(INT_MAX);
    if (made) found = stream ? SIZE_MAX : limit;
  }
  av_log_set_level(log_level);
  return found == SIZE_MAX ? 0 : found;
}

TEST_F(MediaStoragerTest, OutputWithoutItsStreamIsFreedAndTheNextKeyFrameOpens) {
  // The first key frame meets an allocation limit that lets the context be made but not its video
  // stream; the next key frame, without the limit, opens. The first context is freed at once (a
  // leak checker sees it otherwise: the retry makes a new one).
  const std::string name = out_.path() + "/s.ts";
  const size_t limit = LimitThatAllowsTheContextButNoStream(name);
  if (limit == 0) GTEST_SKIP() << "this libavformat makes a stream whenever it makes a context";
  LineRecorder lines;
  MediaStorager storager(clock_.clock());
  storager.Setup(out_.path() + "/s", "ts", 2, 0);
  const auto& h264 = g_fixtures->h264;
  av_max_alloc(limit);
  Feed(storager, clock_, {h264[0]});
  av_max_alloc(INT_MAX);
  EXPECT_FALSE(storager.opened());
  EXPECT_EQ(lines.count("[MediaStorager::Init] h264Stream avformat_new_stream error for " + name), 1u);
  EXPECT_TRUE(FilesIn(out_.path()).empty());
  std::vector<Packet> rest(h264.begin() + 30, h264.begin() + 60);
  Feed(storager, clock_, rest);
  EXPECT_TRUE(storager.opened());
  storager.Close();
  const auto probe = mediafixture::ProbeFile(name);
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.count(0), 30);
}

TEST_F(MediaStoragerTest, CloseWithoutOutputIsHarmless) {
  MediaStorager storager(clock_.clock());
  storager.Close();
  storager.Setup(out_.path() + "/never", "ts", 2, 0);
  storager.Close();
  storager.Close();
  EXPECT_FALSE(storager.opened());
  EXPECT_TRUE(FilesIn(out_.path()).empty());
}

}  // namespace
