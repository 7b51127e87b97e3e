// The frame path of the manager base with ffmpeg-made frames: windows keep their first size,
// conversions agree with ffmpeg's, buffers are handed over or reused as they should be, odd sizes
// stay inside every buffer; window slot checks and the record configuration table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_logger.h"
#include "frame_format_probe.h"
#include "kelo_remote.h"
#include "temp_dir.h"
#include "test_manager.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lines of the application's log callback.
class Lines {
 public:
  Lines() { SdkLogger::Instance().SetLogCallback(this, &Lines::On); }
  ~Lines() { SdkLogger::Instance().SetLogCallback(nullptr, nullptr); }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Get())
      if (l == line) return true;
    return false;
  }

 private:
  static void On(void* user, const char* text, int level) {
    auto* self = static_cast<Lines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::to_string(level) + " " + text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ffmpeg's frames and conversions, made once for the whole group.
class Media {
 public:
  static Media& Get() {
    static Media media;
    return media;
  }
  // Raw output of ffmpeg on a raw input of the given size and pixel format.
  Bytes Convert(const Bytes& input, int w, int h, const std::string& in_fmt, const std::string& filters,
                const std::string& out_fmt) {
    const std::string in = dir_.path() + "/in.raw";
    const std::string out = dir_.path() + "/out.raw";
    testsupport::WriteWholeFile(in, std::string(input.begin(), input.end()));
    Run("-f rawvideo -pix_fmt " + in_fmt + " -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " +
        in + (filters.empty() ? "" : " -vf " + filters) +
        " -sws_flags neighbor+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt " + out_fmt + " " + out);
    const std::string data = testsupport::ReadWholeFile(out);
    return Bytes(data.begin(), data.end());
  }
  // One frame of ffmpeg's test pattern, decoded from an H.264 file that switches from 1280×720 to
  // 640×360 (frame 0: 1280×720, frame 1: 640×360).
  Bytes Frame(int index) const { return index == 0 ? large_ : small_; }

 private:
  Media() {
    const std::string large = dir_.path() + "/large.mp4";
    const std::string small = dir_.path() + "/small.mp4";
    Run("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " + large);
    Run("-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " + small);
    large_ = Decode(large);
    small_ = Decode(small);
  }
  Bytes Decode(const std::string& file) {
    const std::string out = file + ".yuv";
    Run("-i " + file + " -f rawvideo -pix_fmt yuv420p " + out);
    const std::string data = testsupport::ReadWholeFile(out);
    return Bytes(data.begin(), data.end());
  }
  static void Run(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  testsupport::TempDir dir_;
  Bytes large_;
  Bytes small_;
};

// Largest difference between two byte buffers of equal size (256 for different sizes).
int MaxDifference(const uint8_t* a, const Bytes& b, size_t size) {
  if (!a || size != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < size; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// What the frame callback received.
struct Delivered {
  const uint8_t* data = nullptr;
  Bytes copy;
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;
  int calls = 0;
  size_t bytes = 0;  // how many bytes to copy
};

void OnFrame(void* user, const char* /*gwid*/, int32_t /*stream_id*/, int32_t /*conn_fd*/,
             const uint8_t* data, int32_t width, int32_t height, int64_t timestamp) {
  auto* d = static_cast<Delivered*>(user);
  d->data = data;
  d->width = width;
  d->height = height;
  d->timestamp = timestamp;
  ++d->calls;
  d->copy = data ? Bytes(data, data + d->bytes) : Bytes();
}

Bytes ToNV12(const Bytes& i420, int w, int h) {
  return Media::Get().Convert(i420, w, h, "yuv420p", "", "nv12");
}

// A test manager with one window per slot and a frame callback in the given output format.
struct FrameRig {
  explicit FrameRig(int32_t format) {
    manager.SizeWindows(4);
    manager.SetFrameOutput(&delivered, &OnFrame, format);
  }
  // The mode managers' order for one decoded frame of a window.
  void Feed(int32_t slot, const Bytes& frame, int w, int h, int32_t type, int64_t ts, bool first) {
    if (first) manager.SetWindowFrameSize(slot, w, h, w * h * 3 / 2);
    manager.RenderResize(slot, frame.data(), w, h, w * h * 3 / 2, type);
    manager.ConvertFrameFormat("gw_frames", 0, slot, manager.frame_buffer(slot).data(),
                               manager.first_width(slot), manager.first_height(slot), ts, type);
  }
  testsupport::TestManager manager;
  Delivered delivered;
};

TEST(FramePath, WindowsKeepTheirFirstSizeAfterASwitch) {
  Media& media = Media::Get();
  const Bytes large = media.Frame(0);
  const Bytes small = media.Frame(1);
  ASSERT_EQ(large.size(), 1280u * 720 * 3 / 2);
  ASSERT_EQ(small.size(), 640u * 360 * 3 / 2);
  const Bytes scaled = media.Convert(small, 640, 360, "yuv420p",
                                     "scale=1280:720:flags=neighbor+accurate_rnd+full_chroma_int", "yuv420p");
  for (int32_t type : {0, 3}) {
    FrameRig rig(type == 0 ? 0 : 3);  // the window's own layout comes out
    rig.delivered.bytes = large.size();
    const Bytes first = type == 0 ? large : ToNV12(large, 1280, 720);
    const Bytes later = type == 0 ? small : ToNV12(small, 640, 360);
    const Bytes expected = type == 0 ? scaled : ToNV12(scaled, 1280, 720);
    rig.Feed(1, first, 1280, 720, type, 40, true);
    EXPECT_EQ(MaxDifference(rig.delivered.data, first, first.size()), 0);
    for (int i = 0; i < 3; ++i) {
      rig.Feed(1, later, 640, 360, type, 80 + i * 40, false);
      EXPECT_EQ(rig.delivered.width, 1280);
      EXPECT_EQ(rig.delivered.height, 720);
      EXPECT_EQ(rig.delivered.timestamp, 80 + i * 40);
      EXPECT_LE(MaxDifference(rig.delivered.copy.data(), expected, expected.size()), 2) << "type " << type;
    }
    EXPECT_EQ(rig.delivered.calls, 4);
  }
}

TEST(FramePath, ConversionsAgreeWithFfmpeg) {
  Media& media = Media::Get();
  const Bytes i420 = media.Frame(1);
  const int w = 640, h = 360;
  const Bytes nv12 = ToNV12(i420, w, h);
  struct Case {
    int32_t format;
    int32_t source;
    std::string ffmpeg_format;  // ffmpeg's name of the expected byte order
    size_t bytes;
  };
  const size_t n = size_t(w) * h;
  const std::vector<Case> cases = {
      {0, 0, "yuv420p", n * 3 / 2}, {0, 3, "yuv420p", n * 3 / 2},
      {1, 0, "argb", n * 4},  // libyuv BGRA: A, R, G, B in memory
      {1, 3, "bgra", n * 4},  // libyuv ARGB: B, G, R, A in memory
      {2, 0, "bgr24", n * 3},       {2, 3, "bgr24", n * 3},
      {3, 0, "nv12", n * 3 / 2},    {3, 3, "nv12", n * 3 / 2},
  };
  for (const Case& c : cases) {
    FrameRig rig(c.format);
    rig.delivered.bytes = c.bytes;
    const Bytes& source = c.source == 0 ? i420 : nv12;
    const Bytes expected = media.Convert(i420, w, h, "yuv420p", "", c.ffmpeg_format);
    rig.manager.ConvertFrameFormat("gw_frames", 2, 0, source.data(), w, h, 5, c.source);
    ASSERT_EQ(rig.delivered.calls, 1);
    EXPECT_LE(MaxDifference(rig.delivered.copy.data(), expected, c.bytes), 2)
        << "format " << c.format << " source " << c.source;
    // The window's own layout is handed over as it is; every other output is the conversion buffer.
    const bool handed_over = (c.format == 0 && c.source == 0) || (c.format == 3 && c.source == 3);
    EXPECT_EQ(rig.delivered.data == source.data(), handed_over) << c.format << "/" << c.source;
    EXPECT_EQ(rig.manager.convert_buffer(0) == nullptr, handed_over) << c.format << "/" << c.source;
  }
}

TEST(FramePath, PassThroughNullDataAndGates) {
  const Bytes frame(64 * 32 * 3 / 2, 0x55);
  struct Case {
    int32_t format;
    int32_t source;
    const char* gwid;
    int32_t stream;
    int32_t slot;
    int calls;
    bool null_data;
  };
  const std::vector<Case> cases = {
      {7, 0, "gw", 0, 0, 1, false},  // unknown format: passed on
      {1, 5, "gw", 0, 0, 1, true},   // unknown source: null data
      {1, 0, nullptr, 0, 0, 0, false}, {1, 0, "gw", -1, 0, 0, false}, {1, 0, "gw", 0, 4, 0, false},
  };
  for (const Case& c : cases) {
    FrameRig rig(c.format);
    rig.delivered.bytes = 0;
    rig.manager.ConvertFrameFormat(c.gwid, c.stream, c.slot, frame.data(), 64, 32, 9, c.source);
    EXPECT_EQ(rig.delivered.calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(rig.delivered.data == nullptr, c.null_data);
      if (!c.null_data) {
        EXPECT_EQ(rig.delivered.data, frame.data());
      }
      EXPECT_EQ(rig.delivered.width, 64);
      EXPECT_EQ(rig.delivered.timestamp, 9);
    }
  }
  // Null data reaches the callback as it is.
  FrameRig rig(1);
  rig.manager.ConvertFrameFormat("gw", 0, 0, nullptr, 64, 32, 3, 0);
  EXPECT_EQ(rig.delivered.calls, 1);
  EXPECT_EQ(rig.delivered.data, nullptr);
}

TEST(FramePath, WrongSizeFrameKeepsTheBufferAndLogsTheLine) {
  Lines lines;
  FrameRig rig(0);
  const Bytes first(64 * 32 * 3 / 2, 0x11);
  rig.Feed(2, first, 64, 32, 0, 1, true);
  const Bytes other(64 * 32 * 3 / 2 + 10, 0x22);
  rig.manager.RenderResize(2, other.data(), 64, 32, static_cast<int32_t>(other.size()), 0);
  EXPECT_TRUE(
      lines.Has("3 Module[kelo] : RenderResize error window_id=2 first_width=64 first_height=32 "
                "current_width=64 current_height=32 frist_size=3072 current_size=3082"));
  EXPECT_EQ(rig.manager.frame_buffer(2), first);
  // A window without a first size does nothing.
  rig.manager.RenderResize(3, other.data(), 64, 32, static_cast<int32_t>(other.size()), 0);
  EXPECT_TRUE(rig.manager.frame_buffer(3).empty());
}

// A conversion buffer that cannot be had gives the application null data and an error line; the
// window works again with the next frame that fits.
TEST(FramePath, MissingConversionBufferGivesNullData) {
  Lines lines;
  FrameRig rig(2);
  const Bytes frame(64 * 32 * 3 / 2, 0x33);
  rig.manager.ConvertFrameFormat("gw", 0, 1, frame.data(), 40000, 20000, 4, 0);  // no 32-bit image fits
  EXPECT_EQ(rig.delivered.calls, 1);
  EXPECT_EQ(rig.delivered.data, nullptr);
  EXPECT_EQ(rig.delivered.width, 40000);
  EXPECT_EQ(rig.manager.convert_buffer(1), nullptr);
  EXPECT_TRUE(
      lines.Has("3 Module[kelo] : ConvertFrameFormat, conversion buffer of 2400000000 bytes not allocated, "
                "window_id=1"));
  rig.manager.ConvertFrameFormat("gw", 0, 1, frame.data(), 64, 32, 5, 0);
  EXPECT_EQ(rig.delivered.calls, 2);
  EXPECT_NE(rig.delivered.data, nullptr);
  EXPECT_NE(rig.manager.convert_buffer(1), nullptr);
}

// Every buffer is exactly as large as its layout; AddressSanitizer reports any access beyond.
TEST(FramePath, OddSizesStayInsideEveryBuffer) {
  struct Size {
    int w, h;
  };
  for (Size first : {Size{33, 17}, Size{7, 5}, Size{1, 1}}) {
    for (Size later : {Size{17, 9}, Size{35, 19}, Size{3, 3}}) {
      for (int32_t format : {0, 1, 2, 3, 7}) {
        for (int32_t type : {0, 3}) {
          FrameRig rig(format);
          const Bytes a(size_t(first.w) * first.h * 3 / 2, 0x80);
          const Bytes b(size_t(later.w) * later.h * 3 / 2, 0x40);
          rig.Feed(0, a, first.w, first.h, type, 1, true);
          rig.Feed(0, b, later.w, later.h, type, 2, false);
          rig.manager.ConvertFrameFormat("gw", 0, 1, b.data(), later.w, later.h, 3, type);
          EXPECT_EQ(rig.delivered.calls, 3);
          EXPECT_EQ(rig.delivered.width, later.w);
        }
      }
    }
  }
}

// The application's registration: the probe's callback for format, with format.
void RegisterProbe(testsupport::TestManager& manager, testsupport::FrameFormatProbe* probe, int32_t format) {
  manager.SetFrameOutput(probe, testsupport::FrameFormatProbe::Callback(format), format);
}

// The application registers again with a format of more bytes per pixel while the window keeps its
// size: every frame after the switch gets a conversion buffer that holds the whole output.
TEST(FramePath, FormatSwitchedAtRunTimeGetsABufferThatHoldsTheOutput) {
  const int w = 1280, h = 720;
  const Bytes i420(size_t(w) * h * 3 / 2, 0x5a);
  struct Case {
    int32_t source;
    std::vector<int32_t> formats;
  };
  const std::vector<Case> cases = {
      {0, {2, 1}}, {0, {3, 2}}, {0, {0, 2, 1}}, {0, {3, 2, 1}},    {0, {1, 3, 0, 2, 1}},
      {3, {0, 2}}, {3, {0, 1}}, {3, {2, 1}},    {3, {3, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    testsupport::TestManager manager;
    manager.SizeWindows(1);
    testsupport::FrameFormatProbe probe;
    for (int32_t format : c.formats) {
      RegisterProbe(manager, &probe, format);
      for (int i = 0; i < 2; ++i) manager.ConvertFrameFormat("gw", 0, 0, i420.data(), w, h, i, c.source);
    }
    int frames = 0;
    for (int f = 0; f < testsupport::FrameFormatProbe::kFormats; ++f) frames += probe.frames(f);
    EXPECT_EQ(frames, static_cast<int>(c.formats.size()) * 2) << "source " << c.source;
    EXPECT_EQ(probe.short_buffers(), 0) << "source " << c.source << ", formats ending " << c.formats.back();
  }
}

// A registration racing the window's frames on a decoding thread: each frame is converted into a
// buffer for the format it is converted to and reaches the callback registered with that format.
TEST(FramePath, FormatChangeRacingTheDecodingThreadIsSafe) {
  const int w = 320, h = 180;
  const Bytes i420(size_t(w) * h * 3 / 2, 0x33);
  testsupport::TestManager manager;
  manager.SizeWindows(1);
  testsupport::FrameFormatProbe probe;
  RegisterProbe(manager, &probe, 3);
  std::atomic<bool> stop{false};
  std::thread decoding([&] {
    for (int64_t t = 0; !stop.load(); ++t) manager.ConvertFrameFormat("gw", 0, 0, i420.data(), w, h, t, 0);
  });
  for (int i = 0; i < 400; ++i) {
    const int32_t growing[] = {3, 2, 1, 0};  // 1.5, 3, 4 bytes a pixel, then the frame as it is
    RegisterProbe(manager, &probe, growing[i % 4]);
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // on purpose: spaces the changes
  }
  stop = true;
  decoding.join();
  EXPECT_EQ(probe.short_buffers(), 0);
  EXPECT_GT(probe.frames(1) + probe.frames(2), 0);
}

TEST(FramePath, I420ToArgbExportAgreesWithFfmpegAndRefusesBadTargets) {
  Media& media = Media::Get();
  const Bytes small = media.Frame(1);
  struct Size {
    int w, h;
  };
  // Same size and whole-number enlargements: there both take the same source pixel for every
  // target pixel (when shrinking, libyuv and ffmpeg pick different pixels of each pair).
  for (Size target : {Size{640, 360}, Size{1280, 720}}) {
    const std::string filter = "scale=" + std::to_string(target.w) + ":" + std::to_string(target.h) +
                               ":flags=neighbor+accurate_rnd+full_chroma_int";
    const Bytes expected = media.Convert(small, 640, 360, "yuv420p", filter, "bgra");
    Bytes argb(size_t(target.w) * target.h * 4, 0);
    EXPECT_EQ(KELO_I4202ARGB(argb.data(), small.data(), 640, 360, target.w, target.h), 1);
    EXPECT_LE(MaxDifference(argb.data(), expected, expected.size()), 2) << target.w << "x" << target.h;
  }
  Bytes argb(16, 0x7f);
  const Bytes before = argb;
  EXPECT_EQ(KELO_I4202ARGB(nullptr, small.data(), 640, 360, 2, 2), static_cast<int>(0xff000001));
  EXPECT_EQ(KELO_I4202ARGB(argb.data(), nullptr, 640, 360, 2, 2), static_cast<int>(0xff000001));
  EXPECT_EQ(KELO_I4202ARGB(argb.data(), small.data(), 640, 360, 0, 2), -1);
  EXPECT_EQ(KELO_I4202ARGB(argb.data(), small.data(), 640, 360, 2, -4), -1);
  EXPECT_EQ(KELO_I4202ARGB(argb.data(), small.data(), 640, 360, 40000, 40000), -1);  // too large to size
  EXPECT_EQ(argb, before);
}

TEST(WindowSlots, ChecksResetsAndStreamLookup) {
  testsupport::TestManager manager;
  manager.SizeWindows(8);
  const int32_t ok[] = {0, 7};
  const int32_t high[] = {0, 8};
  const int32_t low[] = {-1};
  EXPECT_EQ(manager.CheckConnFds(8, ok, 2), 0);
  EXPECT_EQ(manager.CheckConnFds(8, high, 2), -1);
  EXPECT_EQ(manager.CheckConnFds(8, low, 1), -1);
  EXPECT_EQ(manager.CheckConnFds(8, nullptr, 3), 0);
  EXPECT_EQ(manager.CheckConnFds(8, high, 0), 0);
  EXPECT_FALSE(manager.IsConnFdInUse(-1));
  EXPECT_FALSE(manager.IsConnFdInUse(8));
  manager.SetWindowState(5, 3);  // disconnecting still counts
  EXPECT_TRUE(manager.IsConnFdInUse(5));

  manager.DirtyCounters(5);
  manager.ResetWindowState(5);
  EXPECT_EQ(manager.ResetCounters(5), std::vector<double>(18, 0.0));
  EXPECT_EQ(manager.control_rtt(5), -1);
  EXPECT_EQ(manager.window_state(5), 3);

  const std::vector<std::pair<int32_t, int32_t>> streams = {{0, 1}, {1, 2}, {3, 2}};
  EXPECT_EQ(KeloManagerInterface::FindConnFdOfStream(2, streams), 1);
  EXPECT_EQ(KeloManagerInterface::FindConnFdOfStream(9, streams), -1);
  EXPECT_EQ(KeloManagerInterface::GetProcessIdText(), std::to_string(getpid()));
}

TEST(RecordConfig, SevenCasesWithTheirLines) {
  struct Case {
    std::string config;
    std::vector<std::pair<std::string, int32_t>> entries;
    std::vector<std::string> warnings;
  };
  const std::string prefix = "2 Module[kelo] : KeloManagerInterface::";
  const std::vector<Case> cases = {
      {R"({"file_names":[{"file":"cam_%T.mp4","duration":60}]})", {{"cam_%T.mp4", 60}}, {}},
      {R"({"file_names":[{"file":"cam.mp4","duration":60}]})",
       {{"cam.mp4", 0}},
       {"parseRecordConfig, %T not found, ignore duration set 0, index=0"}},
      {R"({"file_names":[{"file":"a%T.mp4","duration":-5}]})",
       {{"a%T.mp4", 0}},
       {"parseRecordConfig, duration invalid set 0, index=0"}},
      {R"({"file_names":[{"duration":30}]})",
       {{"", 0}},
       {"parseRecordConfig, file not found, index=0",
        "parseRecordConfig, %T not found, ignore duration set 0, index=0"}},
      {R"({"file_names":[{},{}]})",
       {{"", 0}, {"", 0}},
       {"parseRecordConfig, file not found, index=0", "parseRecordConfig, duration not found, index=0",
        "parseRecordConfig, file not found, index=1", "parseRecordConfig, duration not found, index=1"}},
      {R"({"file_names":{"file":"x"}})",
       {},
       {"parseRecorrConfig, not array, config={\"file_names\":{\"file\":\"x\"}}"}},
      {"", {}, {"parseRecordConfig, parse json failed, config="}},
      {R"({"file_names":[{"file":"%","duration":9}]})",
       {{"%", 0}},
       {"parseRecordConfig, %T not found, ignore duration set 0, index=0"}},
  };
  for (const Case& c : cases) {
    Lines lines;
    std::vector<std::pair<std::string, int32_t>> got;
    for (const RecordEntry& e : KeloManagerInterface::parseRecordConfig(c.config))
      got.emplace_back(e.file, e.duration);
    EXPECT_EQ(got, c.entries) << c.config;
    std::vector<std::string> warnings;
    for (const std::string& l : lines.Get())
      if (l.rfind("2 ", 0) == 0) warnings.push_back(l);
    std::vector<std::string> expected;
    for (const std::string& w : c.warnings) expected.push_back(prefix + w);
    EXPECT_EQ(warnings, expected) << c.config;
    const std::vector<std::string> all = lines.Get();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(),
              "1 Module[kelo] : KeloManagerInterface::parseRecordConfig, begine, config=" + c.config);
    if (!c.entries.empty()) {
      EXPECT_EQ(all.back(), "1 Module[kelo] : KeloManagerInterface::parseRecordConfig, end, size=" +
                                std::to_string(c.entries.size()));
    }
  }
}

}  // namespace
