// The SPS size parser against ffprobe on H.265 streams that Debian's ffmpeg (libx265) makes at
// test time, and against hand-built SPS for the branches x265 never takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/hevc_sps_parser.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return output;
}

// The payload of the first NAL unit of type 33 in an Annex B stream, without its 2-byte header.
Bytes ExtractSps(const std::string& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t size = stream.size();
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k];
    if (begin >= size || ((data[begin] >> 1) & 0x3f) != 33) continue;
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    while (end > begin && data[end - 1] == 0) --end;  // zero byte of a 4-byte start code
    return Bytes(data + begin + 2, data + end);
  }
  return {};
}

struct StreamCase {
  const char* size;
  const char* pix_fmt;
  const char* x265_params;
};

// Each case differs in how the coded size and the conformance window relate to the picture.
const StreamCase kStreams[] = {
    {"1920x1080", "yuv420p", "min-cu-size=16"},  // coded 1088, bottom offset 4 (x2)
    {"1920x1080", "yuv420p", "min-cu-size=8"},   // no window
    {"1280x720", "yuv420p", "min-cu-size=32"},   // coded 736
    {"642x362", "yuv420p", "min-cu-size=8"},     // right and bottom offsets in chroma units
    {"1282x721", "yuv422p", "min-cu-size=8"},    // 4:2:2: offsets x2 only horizontally, odd height
    {"1917x1079", "yuv444p", "min-cu-size=8"},   // 4:4:4: odd crops unscaled
    {"77x45", "yuv444p", "min-cu-size=8"},
};

class HevcStreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    int status = -1;
    RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265", &status);
    have_encoder_ = status == 0;
  }
  static bool have_encoder_;

  // Encodes one frame; returns the stream and ffprobe's "width,height".
  void MakeStream(const StreamCase& c, std::string& stream, std::string& probed) {
    const std::string path = dir_.File("stream.hevc");
    int status = -1;
    RunCommand(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + c.size +
                   ":rate=25 -frames:v 1 -pix_fmt " + c.pix_fmt + " -c:v libx265 -x265-params '" +
                   c.x265_params + ":log-level=error' -f hevc '" + path + "' 2>&1",
               &status);
    ASSERT_EQ(status, 0) << c.size << " " << c.pix_fmt;
    probed = RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'");
    while (!probed.empty() && (probed.back() == '\n' || probed.back() == '\r')) probed.pop_back();
    stream = testsupport::ReadWholeFile(path);
    ASSERT_FALSE(stream.empty());
  }

  testsupport::TempDir dir_;
};
bool HevcStreamTest::have_encoder_ = false;

TEST_F(HevcStreamTest, SizesAgreeWithFfprobe) {
  if (!have_encoder_) GTEST_SKIP() << "ffmpeg with libx265 is not installed";
  for (const StreamCase& c : kStreams) {
    std::string stream, probed;
    MakeStream(c, stream, probed);
    const Bytes sps = ExtractSps(stream);
    ASSERT_FALSE(sps.empty()) << c.size;
    int32_t width = -1, height = -1;
    EXPECT_TRUE(ParseSpsResolution(sps.data(), static_cast<uint32_t>(sps.size()), width, height)) << c.size;
    EXPECT_EQ(std::to_string(width) + "," + std::to_string(height), probed) << c.size << " " << c.pix_fmt;
  }
}

TEST_F(HevcStreamTest, TruncatedSpsFailsAndLongSpsIsReadOnlyAsFarAsNeeded) {
  if (!have_encoder_) GTEST_SKIP() << "ffmpeg with libx265 is not installed";
  std::string stream, probed;
  MakeStream(kStreams[0], stream, probed);
  const Bytes sps = ExtractSps(stream);
  ASSERT_GT(sps.size(), 20u);

  // Every cut: either false with the outputs untouched (cut before the sizes), or false with the
  // coded size (cut inside the conformance window), or the full answer.
  bool saw_untouched = false;
  for (size_t cut = 0; cut < sps.size(); ++cut) {
    int32_t width = -7, height = -7;
    const bool ok = ParseSpsResolution(sps.data(), static_cast<uint32_t>(cut), width, height);
    if (!ok && width == -7 && height == -7) {
      saw_untouched = true;
    } else if (!ok) {
      EXPECT_EQ(width, 1920) << "cut " << cut;
      EXPECT_EQ(height, 1088) << "cut " << cut;
    } else {
      EXPECT_EQ(width, 1920) << "cut " << cut;
      EXPECT_EQ(height, 1080) << "cut " << cut;
    }
  }
  EXPECT_TRUE(saw_untouched);
  int32_t width = -7, height = -7;
  EXPECT_FALSE(ParseSpsResolution(sps.data(), 10, width, height));  // inside profile_tier_level
  EXPECT_EQ(width, -7);
  EXPECT_EQ(height, -7);

  // Far longer than the working buffer: the fields come first, the rest is never copied.
  Bytes long_sps = sps;
  long_sps.resize(sps.size() + 4000, 0xa5);
  width = height = -7;
  EXPECT_TRUE(ParseSpsResolution(long_sps.data(), static_cast<uint32_t>(long_sps.size()), width, height));
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
}

// ---- hand-built SPS ----

class SpsWriter {
 public:
  void Bits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(unsigned bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
    ++used_;
  }
  void Ue(uint64_t value) {
    const uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    Bits(0, length);
    Bits(code, length + 1);
  }
  // RBSP trailing bits, then emulation prevention: 03 after 00 00 when the next byte is 0 to 3.
  Bytes Escaped() {
    Bit(1);
    while (used_ % 8) Bit(0);
    Bytes out;
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
  size_t raw_size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
  size_t used_ = 0;
};

struct SyntheticSps {
  int sub_layers_minus1;
  uint32_t chroma;
  uint32_t separate_planes;
  uint64_t width, height;
  bool window;
  uint64_t left, right, top, bottom;
};

Bytes BuildSps(const SyntheticSps& s) {
  SpsWriter w;
  w.Bits(0, 4);  // vps id
  w.Bits(s.sub_layers_minus1, 3);
  w.Bits(1, 1);   // temporal id nesting
  w.Bits(0, 8);   // profile space, tier, profile idc: zero bytes force escaping
  w.Bits(0, 32);  // compatibility flags
  w.Bits(0, 4);
  w.Bits(0, 43);
  w.Bits(0, 1);
  w.Bits(93, 8);  // level
  for (int i = 0; i < s.sub_layers_minus1; ++i) {
    w.Bits(i % 2 == 0, 1);  // profile present on even sub-layers
    w.Bits(1, 1);           // level present on all
  }
  if (s.sub_layers_minus1 > 0)
    for (int i = s.sub_layers_minus1; i < 8; ++i) w.Bits(0, 2);
  for (int i = 0; i < s.sub_layers_minus1; ++i) {
    if (i % 2 == 0)
      for (int byte = 0; byte < 11; ++byte) w.Bits(0, 8);  // 88 bits of sub-layer profile
    w.Bits(60, 8);
  }
  w.Ue(0);  // sps id
  w.Ue(s.chroma);
  if (s.chroma == 3) w.Bits(s.separate_planes, 1);
  w.Ue(s.width);
  w.Ue(s.height);
  w.Bits(s.window, 1);
  if (s.window) {
    w.Ue(s.left);
    w.Ue(s.right);
    w.Ue(s.top);
    w.Ue(s.bottom);
  }
  w.Bits(0x5a5a, 16);  // whatever follows in a real SPS
  return w.Escaped();
}

struct SyntheticCase {
  SyntheticSps sps;
  bool ok;
  int32_t width, height;
};

TEST(HevcSpsSyntheticTest, ConformanceWindowScalingAndSubLayers) {
  const SyntheticCase cases[] = {
      {{0, 1, 0, 1920, 1088, true, 0, 0, 0, 4}, true, 1920, 1080},  // 4:2:0 bottom 4
      {{0, 2, 0, 1920, 1080, true, 0, 2, 1, 1}, true, 1916, 1078},  // 4:2:2: width x2, height x1
      {{0, 3, 1, 1000, 500, true, 1, 2, 3, 4}, true, 997, 493},     // 4:4:4 separate planes: unscaled
      {{0, 3, 0, 1000, 500, true, 1, 2, 3, 4}, true, 997, 493},     // 4:4:4: unscaled
      {{0, 0, 0, 640, 480, true, 1, 1, 1, 1}, true, 638, 478},      // monochrome: unscaled
      {{0, 1, 0, 352, 288, false, 0, 0, 0, 0}, true, 352, 288},
      {{3, 1, 0, 1280, 736, true, 0, 0, 0, 8}, true, 1280, 720},  // sub-layers with mixed flags
      {{7, 2, 0, 64, 64, true, 1, 1, 0, 0}, true, 60, 64},        // the most sub-layers
      // Crops as large as or larger than the picture are refused, never wrapped: the outputs
      // keep the coded size.
      {{0, 1, 0, 64, 64, true, 20, 20, 0, 0}, false, 64, 64},
      {{0, 1, 0, 64, 64, true, 0, 0, 16, 16}, false, 64, 64},
      {{0, 1, 0, 64, 64, true, 0xfffffffeULL, 0xfffffffeULL, 0, 0}, false, 64, 64},
      // A size beyond int32 is refused before anything is written.
      {{0, 1, 0, 0x80000000ULL, 64, false, 0, 0, 0, 0}, false, -7, -7},
  };
  for (const SyntheticCase& c : cases) {
    const Bytes sps = BuildSps(c.sps);
    int32_t width = -7, height = -7;
    EXPECT_EQ(ParseSpsResolution(sps.data(), static_cast<uint32_t>(sps.size()), width, height), c.ok)
        << c.sps.width << "x" << c.sps.height << " chroma " << c.sps.chroma;
    EXPECT_EQ(width, c.width) << c.sps.width << "x" << c.sps.height << " chroma " << c.sps.chroma;
    EXPECT_EQ(height, c.height) << c.sps.width << "x" << c.sps.height << " chroma " << c.sps.chroma;
  }
}

TEST(HevcSpsSyntheticTest, EmulationPreventionBytesAreRemoved) {
  const Bytes sps = BuildSps({0, 1, 0, 1920, 1088, true, 0, 0, 0, 4});
  // The zero profile bytes were escaped: 00 00 03 occurs in the input.
  bool escaped = false;
  for (size_t i = 0; i + 2 < sps.size(); ++i) escaped |= sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 3;
  ASSERT_TRUE(escaped);
  int32_t width = 0, height = 0;
  EXPECT_TRUE(ParseSpsResolution(sps.data(), static_cast<uint32_t>(sps.size()), width, height));
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
}

TEST(HevcSpsSyntheticTest, GarbageNeverOverflows) {
  const Bytes zeros(400, 0);  // an Exp-Golomb code longer than 32 bits
  const Bytes ones(400, 0xff);
  Bytes escapes;
  for (int i = 0; i < 200; ++i) escapes.insert(escapes.end(), {0, 0, 3});
  for (const Bytes* input : std::vector<const Bytes*>{&zeros, &ones, &escapes}) {
    int32_t width = -7, height = -7;
    ParseSpsResolution(input->data(), static_cast<uint32_t>(input->size()), width, height);
  }
  int32_t width = -7, height = -7;
  EXPECT_FALSE(ParseSpsResolution(zeros.data(), static_cast<uint32_t>(zeros.size()), width, height));
  EXPECT_FALSE(ParseSpsResolution(nullptr, 100, width, height));
  EXPECT_EQ(width, -7);
}

}  // namespace
