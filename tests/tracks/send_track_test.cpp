// Send tracks on a SendStream whose connection reaches the media-source program in another
// process: what the application pushes must arrive there (or not) as the track is started,
// stopped, muted and re-added, in every raw format, as JPEG, as H.264/H.265 access units and
// as audio.
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/RunLoop.h"
#include "codec/NaluIndex.h"
#include "far_end.h"
#include "peer_connection.h"
#include "rtc/render_sink.h"
#include "sanitizer.h"
#include "stream/SendStream.h"
#include "temp_dir.h"
#include "tone_reading.h"
#include "track/AudioSendTrack.h"
#include "track/VideoSendTrack.h"
#include "wait_until.h"

using namespace tracktest;
using strova::SendStream;
using strova::VideoSendTrack;

namespace {

constexpr int kW = 320, kH = 240;

// A still picture with detail in every plane.
std::vector<uint8_t> TestPicture(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(strova::i420Size(w, h)));
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p[y * w + x] = static_cast<uint8_t>(40 + ((x / 16 + y / 16) % 2) * 100 + (x % 40));
  uint8_t* u = p.data() + w * h;
  uint8_t* v = u + cw * ch;
  // Mild colours, so that the RGB formats carry them without clipping.
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      u[y * cw + x] = static_cast<uint8_t>(112 + (x * 32) / cw);
      v[y * cw + x] = static_cast<uint8_t>(144 - (y * 32) / ch);
    }
  return p;
}

double Psnr(const std::string& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const double d = static_cast<uint8_t>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / b.size()));
}

// The top-left even part of a contiguous I420 picture: what the far end's encoder takes of an odd size.
std::vector<uint8_t> CropI420ToEven(const std::string& src, int w, int h) {
  const int ew = w & ~1, eh = h & ~1, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(ew) * eh * 3 / 2);
  for (int y = 0; y < eh; ++y) out.insert(out.end(), src.begin() + y * w, src.begin() + y * w + ew);
  for (int plane = 0; plane < 2; ++plane) {
    const size_t base = static_cast<size_t>(w) * h + static_cast<size_t>(plane) * cw * ch;
    for (int y = 0; y < eh / 2; ++y)
      out.insert(out.end(), src.begin() + base + y * cw, src.begin() + base + y * cw + ew / 2);
  }
  return out;
}

// A sending stream connected to a far end, with one external channel of the given type.
struct SendSetup {
  explicit SendSetup(MediaChannelType type = kMediaChannelVideo, const char* channel = "video0")
      : channelId(channel) {
    stream = std::make_shared<SendStream>("user-a", host.engine.get());
    stream->setStreamConfig(strova::StreamConfig{});  // as the engine does right after making it
    EXPECT_EQ(stream->createMediaChannel(channelId, type, true, 0), 0);
    host.Flush();
    track = stream->findTrack(channelId);
  }
  bool Connect(bool start = true) {
    if (!far->ready() || !stream->createPeerConnection(far->Config()) || !track) return false;
    if (start) track->startTrack();
    return far->AnswerOffer(*stream);
  }
  void PushI420(const std::vector<uint8_t>& pic, int64_t ts, int w = kW, int h = kH) {
    VideoFrame f{};
    f.data = const_cast<uint8_t*>(pic.data());
    f.width = w;
    f.height = h;
    f.type = kVideoFrameI420;
    f.timestamp = ts;
    f.length = static_cast<int32_t>(pic.size());
    stream->sendVideoBuffer(f, channelId);
  }
  EngineHost host;
  std::unique_ptr<FarEnd> far = std::make_unique<FarEnd>();
  std::shared_ptr<SendStream> stream;
  std::shared_ptr<strova::MediaTrack> track;
  std::string channelId;
};

// Pushes n frames 33 ms apart in real time, stamped from ts on; returns the next stamp.
int64_t PushRun(SendSetup& s, const std::vector<uint8_t>& pic, int64_t ts, int n) {
  for (int i = 0; i < n; ++i, ts += 33) {
    s.PushI420(pic, ts);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));  // on purpose: real-time pacing
  }
  return ts;
}

TEST(SendTrackTest, MediaFlowsOnlyWhileStartedUnmutedAndAgainAfterRebuild) {
  SendSetup s;
  ASSERT_TRUE(s.Connect(false));
  const uint32_t ssrc = s.track->ssrc();
  const auto pic = TestPicture(kW, kH);

  // Never started: the connection does not know the track, nothing goes out.
  int64_t ts = PushRun(s, pic, 0, 10);
  EXPECT_EQ(s.far->Stats(ssrc).received, 0);
  EXPECT_FALSE(s.track->m_isAdded);

  s.track->startTrack();
  ASSERT_TRUE(s.far->AnswerOffer(*s.stream));  // the new track is announced
  ts = PushRun(s, pic, ts + 1000, 12);
  int got = s.far->WaitReceived(ssrc, 3).received;
  EXPECT_GE(got, 3);

  // Stopped: disabled but still registered.
  s.track->stopTrack();
  EXPECT_TRUE(s.track->m_isAdded);
  std::this_thread::sleep_for(300ms);  // on purpose: frames still in flight arrive before the count
  got = s.far->Stats(ssrc).received;
  ts = PushRun(s, pic, ts + 1000, 10);
  std::this_thread::sleep_for(300ms);  // on purpose: none of these may arrive
  EXPECT_EQ(s.far->Stats(ssrc).received, got);

  // Started again: no second registration is needed for media to resume.
  s.track->startTrack();
  EXPECT_EQ(s.track->getPubCount(), 2);
  EXPECT_EQ(s.track->getUnpubCount(), 1);
  ts = PushRun(s, pic, ts + 1000, 12);
  got = s.far->WaitReceived(ssrc, got + 3).received;

  // Muted, then unmuted.
  s.track->muteTrack(true);
  std::this_thread::sleep_for(300ms);  // on purpose: frames still in flight arrive before the count
  got = s.far->Stats(ssrc).received;
  ts = PushRun(s, pic, ts + 1000, 10);
  std::this_thread::sleep_for(300ms);  // on purpose: none of these may arrive
  EXPECT_EQ(s.far->Stats(ssrc).received, got);
  s.track->muteTrack(false);
  ts = PushRun(s, pic, ts + 1000, 12);
  EXPECT_GE(s.far->WaitReceived(ssrc, got + 3).received, got + 3);

  // The connection is rebuilt (with a new far end): the track must register again.
  s.stream->deletePeerConnection();
  EXPECT_FALSE(s.track->m_isAdded);
  s.far.reset();  // its port range is taken again by the next one
  s.far = std::make_unique<FarEnd>();
  ASSERT_TRUE(s.far->ready());
  ASSERT_TRUE(s.stream->createPeerConnection(s.far->Config()));
  s.track->addTrack();
  EXPECT_TRUE(s.track->m_isAdded);
  ASSERT_TRUE(s.far->AnswerOffer(*s.stream));
  PushRun(s, pic, ts + 1000, 12);
  EXPECT_GE(s.far->WaitReceived(ssrc, 3).received, 3);
}

TEST(SendTrackTest, RawFramesArePacedAndEveryFormatDecodesAtTheFarEnd) {
  SendSetup s;
  ASSERT_TRUE(s.Connect());
  const uint32_t ssrc = s.track->ssrc();
  const auto pic = TestPicture(kW, kH);

  // 30 fps input at the default 15 fps: the frames stamped 0, 66, 132 ... go.
  PushRun(s, pic, 0, 30);
  FarStats st = s.far->WaitReceived(ssrc, 15);
  ASSERT_GE(st.timestamps.size(), 15u);
  for (size_t i = 0; i < st.timestamps.size(); ++i) EXPECT_EQ(st.timestamps[i], static_cast<int64_t>(66 * i));
  auto caps = s.host.observer.captures();
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps[1].timestamp, 66);

  testsupport::TempDir dir;
  const int cw = kW / 2;
  std::vector<uint8_t> nv12(pic.size()), argb(kW * kH * 4), rgb24(kW * kH * 3);
  libyuv::I420ToNV12(pic.data(), kW, pic.data() + kW * kH, cw, pic.data() + kW * kH * 5 / 4, cw, nv12.data(),
                     kW, nv12.data() + kW * kH, kW, kW, kH);
  libyuv::I420ToARGB(pic.data(), kW, pic.data() + kW * kH, cw, pic.data() + kW * kH * 5 / 4, cw, argb.data(),
                     kW * 4, kW, kH);
  libyuv::I420ToRGB24(pic.data(), kW, pic.data() + kW * kH, cw, pic.data() + kW * kH * 5 / 4, cw,
                      rgb24.data(), kW * 3, kW, kH);
  struct Case {
    const char* name;
    int type;
    const std::vector<uint8_t>* data;
  };
  const Case cases[] = {{"I420", kVideoFrameI420, &pic},
                        {"NV12", kVideoFrameNV12, &nv12},
                        {"ARGB", kVideoFrameARGB, &argb},
                        {"RGB24", kVideoFrameRGB24, &rgb24}};
  int64_t ts = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = s.far->Stats(ssrc).decoded;
    for (int i = 0; i < 20; ++i, ts += 70) {
      VideoFrame f{};
      f.data = const_cast<uint8_t*>(c.data->data());
      f.width = kW;
      f.height = kH;
      f.type = c.type;
      f.timestamp = ts;
      f.length = static_cast<int32_t>(c.data->size());
      s.stream->sendVideoBuffer(f, s.channelId);
      std::this_thread::sleep_for(30ms);  // on purpose: pacing
    }
    testsupport::WaitUntil([&] { return s.far->Stats(ssrc).decoded >= before + 10; }, 5s, 100ms);
    EXPECT_GE(s.far->Stats(ssrc).decoded, before + 10);
    const std::string path = dir.File(std::string(c.name) + ".yuv");
    ASSERT_EQ(s.far->Command("picture " + std::to_string(ssrc) + " " + path, "picture "), "picture 320 240");
    EXPECT_GT(Psnr(ReadFile(path), pic), 30.0);
  }

  // A frame shorter than its format needs is dropped, never read past its end.
  const int before = s.far->Stats(ssrc).received;
  std::vector<uint8_t> shortFrame(kW * kH);
  VideoFrame f{
      shortFrame.data(), kW, kH, kVideoFrameI420, ts + 5000, 0, static_cast<int32_t>(shortFrame.size())};
  s.stream->sendVideoBuffer(f, s.channelId);
  std::this_thread::sleep_for(300ms);  // on purpose: nothing may arrive
  EXPECT_EQ(s.far->Stats(ssrc).received, before);
}

TEST(SendTrackTest, JpegFramesDecodeAndBadOnesAreDropped) {
  SendSetup s;
  ASSERT_TRUE(s.Connect());
  const uint32_t ssrc = s.track->ssrc();
  testsupport::TempDir dir;
  // JPEG as cameras send it (4:2:0, full range); the reference is ffmpeg's decode of the same file.
  for (const char* size : {"640x480", "641x481"}) {
    std::string scale = size;
    scale[scale.find('x')] = ':';
    const std::string jpg = dir.File(std::string(size) + ".jpg");
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=1 -vf 'scale=" + scale +
                           ",format=yuvj420p' -frames:v 1 -q:v 2 '" + jpg + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + jpg + "' -pix_fmt yuvj420p -f rawvideo '" +
                           dir.File(std::string(size) + ".yuv") + "'")
                              .c_str()),
              0);
  }
  struct Case {
    const char* size;
    int w, h;
  };
  int64_t ts = 0;
  // An odd size reaches the far end without its last row and column (its encoder takes even sizes).
  for (const Case& c : {Case{"640x480", 640, 480}, Case{"641x481", 641, 481}}) {
    SCOPED_TRACE(c.size);
    std::string jpeg = ReadFile(dir.File(std::string(c.size) + ".jpg"));
    s.host.observer.clear();
    const int decoded = s.far->Stats(ssrc).decoded;
    for (int i = 0; i < 15; ++i, ts += 70) {
      VideoFrame f{reinterpret_cast<uint8_t*>(&jpeg[0]), c.w, c.h, kVideoFrameMJPG, ts, 0,
                   static_cast<int32_t>(jpeg.size())};
      s.stream->sendVideoBuffer(f, s.channelId);
      std::this_thread::sleep_for(30ms);  // on purpose: pacing
    }
    auto* vst = static_cast<VideoSendTrack*>(s.track.get());
    EXPECT_EQ(vst->convertWidth(), c.w);
    EXPECT_EQ(vst->convertHeight(), c.h);
    auto caps = s.host.observer.captures();
    ASSERT_EQ(caps.size(), 15u);
    EXPECT_EQ(caps[0].type, kVideoFrameMJPG);  // reported as it arrived
    // The far end's last picture is one of these once it has decoded them.
    testsupport::WaitUntil([&] { return s.far->Stats(ssrc).decoded >= decoded + 10; }, 5s, 100ms);
    const std::string path = dir.File("far.yuv");
    ASSERT_EQ(s.far->Command("picture " + std::to_string(ssrc) + " " + path, "picture "), "picture 640 480");
    const std::string local = ReadFile(dir.File(std::string(c.size) + ".yuv"));
    EXPECT_GT(Psnr(ReadFile(path), CropI420ToEven(local, c.w, c.h)), 30.0);
  }
  // Bytes that are not a JPEG are dropped: nothing reported, nothing sent.
  s.host.observer.clear();
  const int before = s.far->Stats(ssrc).received;
  std::vector<uint8_t> junk(5000, 0x5a);
  VideoFrame bad{junk.data(), 640, 480, kVideoFrameMJPG, ts + 1000, 0, static_cast<int32_t>(junk.size())};
  s.stream->sendVideoBuffer(bad, s.channelId);
  std::this_thread::sleep_for(300ms);  // on purpose: nothing may be reported or arrive
  EXPECT_TRUE(s.host.observer.captures().empty());
  EXPECT_EQ(s.far->Stats(ssrc).received, before);
}

// The NAL units of an Annex B stream, in order (what RTP carries of it: each unit, not its start code).
std::vector<std::string> NalUnits(const std::string& stream) {
  std::vector<std::string> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  for (const strova::NaluIndex& n : strova::FindNaluIndices(bytes, stream.size())) {
    size_t size = n.payloadSize;
    while (size > 0 && bytes[n.payloadOffset + size - 1] == 0) --size;  // the next start code's zero byte
    out.emplace_back(stream, n.payloadOffset, size);
  }
  return out;
}

TEST(SendTrackTest, EncodedAccessUnitsArriveUnitForUnitAndReportTheSpsSize) {
  testsupport::TempDir dir;
  struct Case {
    const char* codec;
    const char* encoder;
    const char* format;
    int codecType;
    int width, height;  // reported: H.264 cropped, H.265 coded size
  };
  const Case cases[] = {
      {"h264", "libx264", "h264", kCodecH264, 1920, 1080},
      {"h265", "libx265 -x265-params log-level=error:min-cu-size=16", "hevc", kCodecH265, 1920, 1088}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string file = dir.File(std::string("in.") + c.codec);
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 20 -c:v " +
                     std::string(c.encoder) + " -bf 0 -g 10 -pix_fmt yuv420p -f " + c.format + " '" + file +
                     "'")
                        .c_str()),
        0);
    auto units = ReadAccessUnits(file, c.format);
    ASSERT_EQ(units.size(), 20u);
    // Key frames by their NAL types: H.264 IDR (5), H.265 IRAP (16..23).
    for (AccessUnit& u : units) {
      u.key = false;
      for (const strova::NaluIndex& n : strova::FindNaluIndices(u.data.data(), u.data.size())) {
        const uint8_t h = u.data[n.payloadOffset];
        u.key |=
            c.codecType == kCodecH264 ? (h & 0x1f) == 5 : ((h >> 1) & 0x3f) >= 16 && ((h >> 1) & 0x3f) <= 23;
      }
    }
    ASSERT_TRUE(units[0].key);
    ASSERT_FALSE(units[1].key);
    SendSetup s;
    ASSERT_TRUE(s.Connect());
    const uint32_t ssrc = s.track->ssrc();
    s.far->process().Send("record " + dir.path());
    s.far->Stats(0);  // the program takes its lines in order: once it answers this, it records

    // A non-key unit before any key frame: reported as 0x0 without data, still sent.
    std::vector<AccessUnit> all;
    all.push_back(units[1]);
    all.insert(all.end(), units.begin(), units.end());
    int64_t ts = 0;
    for (const AccessUnit& u : all) {
      MediaPacket p{};
      p.data = const_cast<uint8_t*>(u.data.data());
      p.size = u.data.size();
      p.keyFrame = u.key;
      p.timestamp = ts;
      p.codec = c.codecType;
      s.stream->sendMediaPacket(p, s.channelId);
      ts += 33;
      std::this_thread::sleep_for(20ms);  // on purpose: pacing
    }
    ASSERT_EQ(s.far->WaitReceived(ssrc, static_cast<int>(all.size())).received, static_cast<int>(all.size()));
    auto caps = s.host.observer.captures();
    ASSERT_EQ(caps.size(), all.size());
    EXPECT_EQ(caps[0].width, 0);
    EXPECT_EQ(caps[0].height, 0);
    EXPECT_FALSE(caps[0].hasData);
    EXPECT_EQ(caps[1].width, c.width);
    EXPECT_EQ(caps[1].height, c.height);
    EXPECT_TRUE(caps[1].hasData);

    std::string expected;
    for (const AccessUnit& u : all) expected.append(u.data.begin(), u.data.end());
    // RTP carries the NAL units of each access unit (RFC 6184, RFC 7798), not its start codes: the
    // far end's file holds the same units in the same order, each after a four-byte start code.
    const std::string received = dir.File(std::to_string(ssrc) + ".es");
    const std::vector<std::string> got = NalUnits(ReadFile(received));
    EXPECT_TRUE(got == NalUnits(expected));
    // The far end's file without the leading non-key unit is the input file.
    const std::string tail = received + ".tail";
    std::string rest;
    for (size_t i = NalUnits(std::string(all[0].data.begin(), all[0].data.end())).size(); i < got.size();
         ++i) {
      rest += std::string("\0\0\0\1", 4) + got[i];
    }
    testsupport::WriteWholeFile(tail, rest);
    const std::string probe = Shell("ffprobe -v error -f " + std::string(c.format) +
                                    " -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames,width,height -of csv=p=0 '" +
                                    tail + "'");
    EXPECT_EQ(probe, Shell("ffprobe -v error -f " + std::string(c.format) +
                           " -count_frames -select_streams v:0 -show_entries "
                           "stream=nb_read_frames,width,height -of csv=p=0 '" +
                           file + "'"));
    EXPECT_NE(probe.find("1920,1080,20"), std::string::npos) << probe;
  }
}

TEST(SendTrackTest, PushParametersAreClampedIntoTheEncoderConfigurationAndPreviewShowsLocalPictures) {
  SendSetup s;
  ASSERT_TRUE(s.Connect());
  auto* track = static_cast<VideoSendTrack*>(s.track.get());
  struct Case {
    PushParam in;
    int width, height, fps, bitrate, minFps, minWidth;
  };
  auto param = [](int w, int h, int fps, int bitrate, int minFps, int minW) {
    PushParam p{};
    p.width = w;
    p.height = h;
    p.limitWidth = 1280;
    p.limitHeight = 720;
    p.fps = fps;
    p.bitrate = bitrate;
    p.min_fps = minFps;
    p.resolutionMinWidth = minW;
    p.lowBitrate = 100;
    p.videoProfile = 2;
    return p;
  };
  const Case cases[] = {
      {param(0, 5000, 61, 0, 0, -1), 1920, 1080, 30, 2000, 30, 1280},
      {param(1280, 720, 60, 100000, 61, 2000), 1280, 720, 60, 100000, 60, 1280},
      {param(7680, 4320, 1, 1, 1, 640), 7680, 4320, 1, 1, 1, 640},
  };
  for (const Case& c : cases) {
    s.stream->setPushParam(s.channelId, c.in);
    s.host.Flush();
    // What the connection recorded for the track's encoder.
    rtc::VideoEncodeConfig e;
    auto* pc = static_cast<nodrix::PeerConnection*>(s.stream->getPeerConnection());
    ASSERT_TRUE(pc->connection().media().GetVideoEncodeConfig(track->ssrc(), &e));
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(e.height, c.height);
    EXPECT_EQ(e.fps, c.fps);
    EXPECT_EQ(e.bitrate, c.bitrate);
    EXPECT_EQ(e.high_bitrate, static_cast<int>(c.bitrate * 1.2));
    EXPECT_EQ(e.min_fps, c.minFps);
    EXPECT_EQ(e.resolution_min_width, c.minWidth);
  }
  // Rectangles: copied before setPushParam returns, bounded by the limits, qp to -20..20.
  {
    RoiRect rects[2] = {{-5, 10, 5000, 100, 25}, {10, -1, 20, 20, -30}};
    PushParam p = param(640, 480, 15, 500, 0, 0);
    p.roiCount = 2;
    p.roiRects = rects;
    p.rotation = 7;
    s.stream->setPushParam(s.channelId, p);
    std::memset(rects, 0x7f, sizeof rects);  // the caller's array is gone
    s.host.Flush();
    rtc::VideoEncodeConfig e;
    auto* pc = static_cast<nodrix::PeerConnection*>(s.stream->getPeerConnection());
    ASSERT_TRUE(pc->connection().media().GetVideoEncodeConfig(track->ssrc(), &e));
    ASSERT_EQ(e.roi_rects.size(), 2u);
    EXPECT_EQ(e.roi_rects[0].x, 1280);
    EXPECT_EQ(e.roi_rects[0].width, 1280);
    EXPECT_EQ(e.roi_rects[0].qp, 20);
    EXPECT_EQ(e.roi_rects[1].y, 720);
    EXPECT_EQ(e.roi_rects[1].qp, -20);
    EXPECT_EQ(e.rotation, 0);
  }

  // A declared preview window shows the local pictures at its declared size.
  int window = 0;
  rtc::render::SetWindowSize(&window, 200, 150);
  track->startPreview(&window);
  EXPECT_EQ(track->renderParam().width, 200);
  EXPECT_EQ(track->renderParam().height, 150);
  PushRun(s, TestPicture(kW, kH), 0, 15);
  rtc::render::SinkSnapshot snap;
  ASSERT_TRUE(rtc::render::GetSink(&window, &snap));
  EXPECT_GT(snap.frames, 0u);
  EXPECT_TRUE(snap.local);
  EXPECT_EQ(snap.ssrc, track->ssrc());
}

TEST(SendTrackTest, PushesStayCleanWhileTheTaskThreadReconfiguresAndRebuilds) {
  SendSetup s;
  ASSERT_TRUE(s.Connect());
  std::atomic<bool> stop{false};
  const auto pic = TestPicture(kW, kH);
  std::thread app([&] {
    int64_t ts = 0;
    while (!stop) {
      s.PushI420(pic, ts);
      ts += 33;
      std::this_thread::sleep_for(5ms);  // on purpose: the application's pace
    }
  });
  const rtc::Configuration config = s.far->Config();
  for (int i = 0; i < 6; ++i) {
    PushParam p{};
    p.width = 320;
    p.height = 240;
    p.limitWidth = 320;
    p.limitHeight = 240;
    p.fps = 10 + i * 5;
    p.bitrate = 300 + i;
    s.stream->setPushParam(s.channelId, p);
    s.host.engine->getRunLoop()->invoke([&] {
      s.stream->deletePeerConnection();
      s.stream->createPeerConnection(config);
      s.track->addTrack();
    });
    std::this_thread::sleep_for(50ms);  // on purpose: pushes run between the rebuilds
  }
  stop = true;
  app.join();
  EXPECT_TRUE(s.track->m_isAdded);
}

TEST(SendTrackTest, AudioPcmArrivesAsTheToneAndEncodedAudioKeepsRtpMilliseconds) {
  testsupport::TempDir dir;
  SendSetup s(kMediaChannelAudio, "audio0");
  ASSERT_TRUE(s.Connect());
  const uint32_t ssrc = s.track->ssrc();
  const std::string wavOut = dir.File("far.wav");
  ASSERT_EQ(s.far->Command("playout " + wavOut, "playout"), "playout");

  // One second of 1 kHz tone, 48 kHz stereo, made by ffmpeg.
  const std::string pcmFile = dir.File("tone.raw");
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 "
                         "-ac 2 -f s16le '" +
                         pcmFile + "'")
                            .c_str()),
            0);
  std::string pcm = ReadFile(pcmFile);
  ASSERT_EQ(pcm.size(), 48000u * 4);
  auto next = std::chrono::steady_clock::now();
  for (size_t off = 0, i = 0; off + 1920 <= pcm.size(); off += 1920, ++i) {
    AudioFrame f{reinterpret_cast<uint8_t*>(&pcm[off]), 1920, 2, 48000, static_cast<int64_t>(i * 10)};
    s.stream->sendAudioBuffer(f, s.channelId);
    next += 10ms;
    std::this_thread::sleep_until(next);  // on purpose: real-time pacing
  }
  // The far end writes its file as it plays: wait for what the checks below need.
  testsupport::WaitUntil(
      [&] {
        return s.far->Stats(ssrc).received >= 90 && ReadFile(wavOut).size() >= 44 + 4 * 48000 * 85 / 100;
      },
      15s, 50ms);
  s.far->Command("playout", "playout");  // closes nothing: the file is read below as it stands
  FarStats st = s.far->Stats(ssrc);
  EXPECT_GE(st.received, 90);
  // The far end's WAV: 16-bit stereo after a 44-byte header.
  const std::string wav = ReadFile(wavOut);
  ASSERT_GT(wav.size(), 44u);
  const size_t samples = (wav.size() - 44) / 4;
  EXPECT_NEAR(static_cast<double>(samples), 48000.0, 48000.0 * 0.15);
  const int16_t* v = reinterpret_cast<const int16_t*>(wav.data() + 44);
  // The far end fills the times its playout falls behind with silence (a loaded two-core run: 7 %
  // of the file); the pitch is read from the loud stretches.
  const ToneReading tone = ReadTone(v, samples);
  const size_t loud = tone.loud;
  if (testsupport::UnderSanitizer()) {
    // The far end's playout, instrumented as well, falls behind real time on a loaded machine (TSan
    // runs: a third, and on six cores shared with a two-core run a tenth, of the samples loud): the
    // tone must be there and keep its pitch (below), its share is the plain build's to hold.
    EXPECT_GT(loud, samples / 20);
  } else {
    ASSERT_GT(loud, samples / 2);
  }
  ASSERT_GT(tone.half_periods, 100u);
  EXPECT_NEAR(tone.hz, 1000.0, 60.0) << tone.half_periods << " half periods";

  // Encoded audio: stamped with the millisecond value of the 90 kHz RTP clock.
  s.far->Command("forget " + std::to_string(ssrc), "forgot");
  std::vector<uint8_t> opus(40, 0xf8);
  for (int64_t ts : {int64_t{1000}, int64_t{47721859}, int64_t{47721860}}) {
    MediaPacket p{opus.data(), opus.size(), true, ts, 0, kCodecAudio, 0};
    s.stream->sendMediaPacket(p, s.channelId);
    std::this_thread::sleep_for(20ms);  // on purpose: pacing
  }
  st = s.far->WaitReceived(ssrc, 3);
  ASSERT_EQ(st.timestamps.size(), 3u) << ::testing::PrintToString(st.timestamps);
  EXPECT_EQ(st.timestamps, (std::vector<int64_t>{1000, 0, 1})) << ::testing::PrintToString(st.timestamps);
}

}  // namespace
