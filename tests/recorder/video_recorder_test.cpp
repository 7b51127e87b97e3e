// The exported video recorder: raw frames made by ffmpeg go in, the observer's packets are written
// to a file that ffprobe and ffmpeg read back (codec, size, frame count, key frames, pictures).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "log_lines.h"
#include "strova_api.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Returns what the command printed to standard output. Neither a popen failure nor the exit status
// is reported: a failed command shows up as empty or short output, or as a missing file, so the
// tests compare the text or check sizes afterwards.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// A file that cannot be opened gives an empty vector, which the size assertions in the tests then
// catch.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chroma sides round up, so odd sizes get a full last column and row: 641x481 needs 308321
// luma bytes plus 2 * 321 * 241 = 154722 chroma bytes, 463043 in total.
size_t i420Size(int w, int h) {
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

// n frames of ffmpeg's moving test picture as raw frames of pix_fmt, one after the other.
std::vector<uint8_t> makeFrames(const testsupport::TempDir& dir, int w, int h, int n, const char* pixFmt) {
  // The name depends on the pixel format alone, so a second call with the same format and
  // directory overwrites the first file.
  const std::string file = dir.File(std::string("source_") + pixFmt + ".raw");
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
      ":rate=30 -frames:v " + std::to_string(n) + " -pix_fmt " + pixFmt + " -f rawvideo " + file);
  return readFile(file);
}

struct Packet {
  std::vector<uint8_t> data;
  // The tests expect 3 for a key frame and 4 for any other frame.
  int kind;
  int64_t timestamp;
};

// Gathers the recorder's output. It must outlive the recorder that was given its address, so the
// tests declare it first: locals are destroyed in reverse order, and a recorder stopped by its
// destructor can still deliver packets.
class Collector : public quvix::IRecorderDataObserver {
 public:
  void OnRecordData(const uint8_t* data, int size, int kind, int64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The bytes are copied, so a packet stays valid whatever becomes of the buffer behind data
    // after the callback returns.
    packets.push_back({std::vector<uint8_t>(data, data + size), kind, timestamp});
  }
  // Returns a copy and leaves the packets in place, so a test can inspect them and still call
  // writeTo afterwards.
  std::vector<Packet> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }
  // Joins the packets in order of arrival with nothing between them, which makes a raw elementary
  // stream that ffprobe can read. The lock is taken inside take(); holding it here as well would
  // deadlock, as std::mutex is not recursive.
  void writeTo(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : take()) out.write(reinterpret_cast<const char*>(p.data.data()), p.data.size());
  }
  std::mutex mutex;
  std::vector<Packet> packets;
};

struct RecorderDeleter {
  void operator()(quvix::IVideoRecoder* r) const { RtcDestroyVideoRecoder(r); }
};
using Recorder = std::unique_ptr<quvix::IVideoRecoder, RecorderDeleter>;
Recorder makeRecorder() { return Recorder(RtcCreateVideoRecoder()); }

class VideoRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    RtcSetLogLevel(2);
    // The callback gets a pointer to this fixture's log, so it has to be unregistered before the
    // fixture is destroyed. TearDown does that after the test body's local recorders are gone, so
    // their last lines still arrive.
    MediaRegisterLogFunc(&testsupport::LogLines::onLine, &log);
  }
  void TearDown() override { MediaRegisterLogFunc(nullptr, nullptr); }
  testsupport::LogLines log;
  testsupport::TempDir dir;
};

// ffprobe's view of an elementary stream file: codec, size, decoded frame count.
std::string probe(const std::string& file) {
  // With -count_frames ffprobe decodes the stream to fill nb_read_frames, since a raw stream
  // stores no frame count. The result is one line such as "h264,1920,1080,24" with its newline.
  return run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
      file);
}

// Key-frame flags of the decoded frames, in order ("1" or "0" per frame).
std::string keyFlags(const std::string& file) {
  std::string out =
      run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + file);
  std::string flags;
  // Keeps just the digits, dropping line breaks and separators, so that position i in the result
  // is decoded frame i.
  for (char c : out) {
    if (c == '0' || c == '1') flags += c;
  }
  return flags;
}

// Peak signal-to-noise ratio in dB over the whole buffer, luma and chroma together. The 30 dB the
// tests ask for means a mean squared error below 65025 / 1000, about 65, or roughly 8 levels out
// of 255.
double psnr(const uint8_t* x, const uint8_t* y, size_t size) {
  double se = 0;
  for (size_t i = 0; i < size; ++i) {
    const double d = static_cast<double>(x[i]) - y[i];
    se += d * d;
  }
  // Identical buffers would divide by zero, so they get a fixed high value.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(size) / se);
}

TEST_F(VideoRecorder, InitTakesOrReplacesEachSetting) {
  struct Case {
    int width, height, fps, kbps;
    const char* encoder;  // what the encoder is configured with
  };
  // Each setting is judged on its own: a value out of range is replaced while the others stay. The
  // rows sit on both sides of the limits: 99999 kbit/s is kept and 100000 becomes 2000, 143 fps is
  // kept and 144 becomes 30, height 7680 is kept and 7681 becomes 1080.
  const Case cases[] = {
      {1920, 1080, 30, 0, "1920x1080 30 fps 2000 kbit/s"},
      {1920, 1080, 30, 100000, "1920x1080 30 fps 2000 kbit/s"},
      {1920, 1080, 30, 99999, "1920x1080 30 fps 99999 kbit/s"},
      {1920, 1080, 143, 1000, "1920x1080 143 fps 1000 kbit/s"},
      {1920, 1080, 144, 1000, "1920x1080 30 fps 1000 kbit/s"},
      {1920, 1080, 0, 1000, "1920x1080 30 fps 1000 kbit/s"},
      {1920, 1080, 200, 1000, "1920x1080 30 fps 1000 kbit/s"},
      {4321, 1080, 25, 1000, "1920x1080 25 fps 1000 kbit/s"},
      {1280, 7680, 25, 1000, "1280x7680 25 fps 1000 kbit/s"},
      {1280, 7681, 25, 1000, "1280x1080 25 fps 1000 kbit/s"},
  };
  Collector collector;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    // A new recorder for each case, because a started one refuses Init with -2 and a used one
    // would bring along its earlier settings.
    Recorder recorder = makeRecorder();
    ASSERT_EQ(recorder->Init(0, c.width, c.height, c.fps, c.kbps, &collector), 0);
    EXPECT_TRUE(log.waitFor(std::string("encoder libx264 ") + c.encoder));
  }
}

TEST_F(VideoRecorder, RefusalsLeaveTheRecorderNotStarted) {
  Collector collector;
  {
    Recorder recorder = makeRecorder();
    EXPECT_EQ(recorder->StopRecord(), 0);  // never started
    EXPECT_TRUE(log.waitFor("<VideoRecoder::StopRecord> not init"));
    EXPECT_TRUE(log.waitFor("<VideoRecoder::StopRecord> StopRecord end!"));

    EXPECT_EQ(recorder->Init(0, 640, 360, 30, 500, nullptr), -3);
    EXPECT_TRUE(log.waitFor("dataObserver is nullptr!"));
    EXPECT_EQ(recorder->Init(3, 640, 360, 30, 500, &collector), -4);
    EXPECT_TRUE(log.waitFor("CreateEncoder error! format:3"));
    EXPECT_EQ(recorder->Init(-1, 640, 360, 30, 500, &collector), -4);
    // An odd width is refused by the encoder: not started, frames are refused.
    EXPECT_EQ(recorder->Init(0, 641, 360, 30, 500, &collector), -5);
    EXPECT_TRUE(log.waitFor("video config error! format:0"));
    // The buffer fits 641x360 exactly, so the refusal comes from the recorder's state and not from
    // the frame.
    std::vector<uint8_t> frame(i420Size(641, 360), 128);
    recorder->SendYUVBuffer(frame.data(), 641, 360, 1, nullptr);
    EXPECT_TRUE(log.waitFor("<VideoRecoder::SendYUVBuffer> not init!"));

    // The failed Init kept its width: 641 stays unless replaced.
    EXPECT_EQ(recorder->Init(0, 0, 360, 30, 500, &collector), -5);
    EXPECT_EQ(recorder->Init(0, 640, 360, 30, 500, &collector), 0);
    EXPECT_EQ(recorder->Init(0, 640, 360, 30, 500, &collector), -2);
    EXPECT_TRUE(log.waitFor("the recoder has started!"));
    EXPECT_EQ(recorder->StopRecord(), 0);
    EXPECT_TRUE(log.waitFor("stop video_encoder_ end!"));
    EXPECT_EQ(recorder->Init(0, 640, 360, 30, 500, &collector), 0);  // again after a stop
  }
  // Checked after the block has destroyed the recorder, so packets delivered while stopping would
  // be seen too. No frame was sent while it was started.
  EXPECT_TRUE(collector.take().empty());
  RtcDestroyVideoRecoder(nullptr);
}

TEST_F(VideoRecorder, Yuy2FramesAreConvertedScaledAndEncodedWithKeyFramesOnRequest) {
  constexpr int kSrcW = 1280, kSrcH = 720, kW = 1920, kH = 1080, kFrames = 24, kRequestAt = 15;
  const std::vector<uint8_t> source = makeFrames(dir, kSrcW, kSrcH, kFrames, "yuyv422");
  // YUY2 takes two bytes per pixel, 1280 * 720 * 2 = 1843200 per frame.
  const size_t frameBytes = static_cast<size_t>(kSrcW) * kSrcH * 2;
  ASSERT_EQ(source.size(), frameBytes * kFrames);

  Collector collector;
  Recorder recorder = makeRecorder();
  ASSERT_EQ(recorder->Init(0, kW, kH, 30, 4000, &collector), 0);
  for (int i = 0; i < kFrames; ++i) {
    // Requested before frame 15 is sent, so that very frame has to come out as the key frame, not
    // the one after it.
    if (i == kRequestAt) recorder->RequestKeyFrame();
    // Starts at -1 so that the check below proves the recorder wrote a time.
    int64_t time = -1;
    recorder->SendYUVBuffer(source.data() + frameBytes * i, kSrcW, kSrcH, 0, &time);
    EXPECT_GT(time, 0);
  }
  // Frames without data or size are dropped and encode nothing.
  recorder->SendYUVBuffer(nullptr, kSrcW, kSrcH, 0, nullptr);
  recorder->SendYUVBuffer(source.data(), 0, kSrcH, 0, nullptr);
  EXPECT_TRUE(log.waitFor("dropped"));
  // Stop before counting, so that frames the encoder may still hold are delivered.
  EXPECT_EQ(recorder->StopRecord(), 0);

  const std::vector<Packet> packets = collector.take();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(packets[i].kind, i == 0 || i == kRequestAt ? 3 : 4) << "packet " << i;
  }
  const std::string file = dir.File("recorded.h264");
  collector.writeTo(file);
  EXPECT_EQ(probe(file), "h264,1920,1080," + std::to_string(kFrames) + "\n");
  const std::string flags = keyFlags(file);
  ASSERT_EQ(flags.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(flags[0], '1');
  EXPECT_EQ(flags[kRequestAt], '1');
  // Exactly two: the first frame and the requested one, with no key frame added by the encoder
  // itself.
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '1'), 2) << flags;

  // The pictures: the source converted to I420 and scaled without filtering, as decoded.
  const std::string decodedFile = dir.File("decoded.yuv");
  run("ffmpeg -v error -y -i " + file + " -f rawvideo -pix_fmt yuv420p " + decodedFile);
  const std::vector<uint8_t> decoded = readFile(decodedFile);
  const size_t outBytes = i420Size(kW, kH);
  ASSERT_EQ(decoded.size(), outBytes * kFrames);
  std::vector<uint8_t> small(i420Size(kSrcW, kSrcH)), expected(outBytes);
  for (int i = 0; i < kFrames; ++i) {
    uint8_t* sy = small.data();
    // The planes lie back to back. Both sides are even, so each chroma plane is exactly a quarter
    // of the luma plane.
    uint8_t* su = sy + kSrcW * kSrcH;
    uint8_t* sv = su + kSrcW * kSrcH / 4;
    libyuv::YUY2ToI420(source.data() + frameBytes * i, kSrcW * 2, sy, kSrcW, su, kSrcW / 2, sv, kSrcW / 2,
                       kSrcW, kSrcH);
    uint8_t* ey = expected.data();
    uint8_t* eu = ey + kW * kH;
    uint8_t* ev = eu + kW * kH / 4;
    libyuv::I420Scale(sy, kSrcW, su, kSrcW / 2, sv, kSrcW / 2, kSrcW, kSrcH, ey, kW, eu, kW / 2, ev, kW / 2,
                      kW, kH, libyuv::kFilterNone);
    // Comparing by index also checks the order: a lost or swapped frame would be set against a
    // different moment of the moving picture.
    EXPECT_GT(psnr(expected.data(), decoded.data() + outBytes * i, outBytes), 30.0) << "frame " << i;
  }
}

TEST_F(VideoRecorder, I420OfTheConfiguredSizeIsCopiedAndFormatOneGivesH265) {
  constexpr int kW = 1920, kH = 1080, kFrames = 8;
  const std::vector<uint8_t> source = makeFrames(dir, kW, kH, kFrames, "yuv420p");
  const size_t frameBytes = i420Size(kW, kH);
  ASSERT_EQ(source.size(), frameBytes * kFrames);
  struct Case {
    int format;
    const char* codec;
    const char* file;
  };
  for (const Case& c : {Case{0, "h264", "copied.h264"}, Case{1, "hevc", "copied.h265"}}) {
    SCOPED_TRACE(c.codec);
    // One collector per codec keeps the two streams apart.
    Collector collector;
    Recorder recorder = makeRecorder();
    ASSERT_EQ(recorder->Init(c.format, kW, kH, 30, 8000, &collector), 0);
    for (int i = 0; i < kFrames; ++i)
      recorder->SendYUVBuffer(source.data() + frameBytes * i, kW, kH, 1, nullptr);
    // This has to come before writeTo, as this test never calls StopRecord and the last packets
    // may arrive during the stop.
    recorder.reset();  // the destructor stops the recorder
    const std::string file = dir.File(c.file);
    collector.writeTo(file);
    EXPECT_EQ(probe(file), std::string(c.codec) + ",1920,1080," + std::to_string(kFrames) + "\n");
    const std::string decodedFile = dir.File(std::string(c.file) + ".yuv");
    run("ffmpeg -v error -y -i " + file + " -f rawvideo -pix_fmt yuv420p " + decodedFile);
    const std::vector<uint8_t> decoded = readFile(decodedFile);
    ASSERT_EQ(decoded.size(), frameBytes * kFrames);
    for (int i = 0; i < kFrames; ++i) {
      // Compared with the source directly, since input that already has the configured format and
      // size needs no conversion or scaling.
      EXPECT_GT(psnr(source.data() + frameBytes * i, decoded.data() + frameBytes * i, frameBytes), 30.0)
          << "frame " << i;
    }
  }
}

TEST_F(VideoRecorder, OddInputSizesStayInsideTheirBuffers) {
  // Buffers of exactly the size each odd input needs, so that ASan sees any byte read past them:
  // YUY2 rows of a whole number of pixel pairs, I420 chroma planes of ceil(w/2) x ceil(h/2).
  Collector collector;
  Recorder recorder = makeRecorder();
  ASSERT_EQ(recorder->Init(0, 640, 360, 30, 1000, &collector), 0);
  // The large size returns after the small one, so the recorder has to cope with input that
  // shrinks and then grows again. None of the sizes equals the configured 640x360.
  for (const auto& size : {std::make_pair(641, 481), std::make_pair(33, 17), std::make_pair(641, 481)}) {
    const int w = size.first, h = size.second;
    // Rounds the width up to an even number: 641 becomes 642, so a row has 1284 bytes and 481 rows
    // have 617604.
    std::vector<uint8_t> yuy2(static_cast<size_t>((w + 1) & ~1) * 2 * h, 128);
    recorder->SendYUVBuffer(yuy2.data(), w, h, 0, nullptr);
    std::vector<uint8_t> i420(i420Size(w, h), 128);
    recorder->SendYUVBuffer(i420.data(), w, h, 1, nullptr);
  }
  EXPECT_EQ(recorder->StopRecord(), 0);
  // Three sizes, each sent once as YUY2 and once as I420, give six packets.
  EXPECT_EQ(collector.take().size(), 6u);
}

}  // namespace
