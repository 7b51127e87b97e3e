// NAL unit splitting, emulation prevention, the bit reader and both SPS parsers: hand-made
// vectors for the corner cases, and real parameter sets from ffmpeg encodes checked against
// what ffprobe says of the same streams.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/BitReader.h"
#include "codec/H264SpsParser.h"
#include "codec/H265SpsParser.h"
#include "codec/NaluIndex.h"
#include "shell_output.h"
#include "temp_dir.h"

using namespace strova;

namespace {

// Writes bits most significant first, with ue/se codes.
struct BitWriter {
  std::vector<uint8_t> bytes;
  // Position inside the last byte, 0 to 7. Zero means the next bit opens a new byte, so whatever
  // is left of the final byte stays zero padding.
  int bit = 0;
  void Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (bit == 0) bytes.push_back(0);
      bytes.back() |= ((value >> i) & 1u) << (7 - bit);
      bit = (bit + 1) % 8;
    }
  }
  // Writes v + 1 in binary, preceded by one zero for each bit after its leading one. For v = 6, x
  // is 7 and len is 2, giving 00 then 111.
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Put(0, len);
    Put(static_cast<uint32_t>(x), len + 1);
  }
  // Positive values map to odd codes and the rest to even ones: 2 becomes ue 3, -2 becomes ue 4,
  // and 0 stays 0.
  void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
};

TEST(BitReaderTest, ExpGolombVectorsAndFailuresThatRestoreThePosition) {
  // 1 | 010 | 00111 | 00100 | 00101 -> ue 0, 1, 6; se 2, -2
  BitWriter w;
  w.Put(0b1, 1);
  w.Put(0b010, 3);
  w.Put(0b00111, 5);
  w.Put(0b00100, 5);
  w.Put(0b00101, 5);
  BitReader r(w.bytes.data(), w.bytes.size());
  uint32_t u = 0;
  int32_t s = 0;
  ASSERT_TRUE(r.ReadExponentialGolomb(u));
  EXPECT_EQ(u, 0u);
  ASSERT_TRUE(r.ReadExponentialGolomb(u));
  EXPECT_EQ(u, 1u);
  ASSERT_TRUE(r.ReadExponentialGolomb(u));
  EXPECT_EQ(u, 6u);
  ASSERT_TRUE(r.ReadSignedExponentialGolomb(s));
  EXPECT_EQ(s, 2);
  ASSERT_TRUE(r.ReadSignedExponentialGolomb(s));
  EXPECT_EQ(s, -2);

  // 32 leading zeros fail and leave the position; 31 give the largest value.
  const uint8_t zeros[] = {0xe0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
  // After the three one bits of 0xe0 come 5 + 24 + 3 = 32 zeros and then a one. Another 44 bits
  // follow it, so the failure comes from the prefix length and not from running out of data.
  BitReader z(zeros, sizeof zeros);
  z.ConsumeBits(3);
  EXPECT_FALSE(z.ReadExponentialGolomb(u));
  // Both start at 9, a value neither assertion accepts, so the checks pass only if
  // GetCurrentOffset writes them.
  size_t byte = 9, bit = 9;
  z.GetCurrentOffset(&byte, &bit);
  EXPECT_EQ(byte, 0u);
  EXPECT_EQ(bit, 3u);
  BitWriter big;
  // The 31 zeros announce 31 bits after the leading one: 2^31 + 0x7fffffff - 1 = 0xfffffffe.
  big.Put(0, 31);
  big.Put(1, 1);
  big.Put(0x7fffffff, 31);
  BitReader b(big.bytes.data(), big.bytes.size());
  ASSERT_TRUE(b.ReadExponentialGolomb(u));
  EXPECT_EQ(u, 0xfffffffeu);

  // Reads beyond the end and counts above 32 fail without moving; seeking checks its bounds.
  const uint8_t two[] = {0xa5, 0x0f};
  BitReader t(two, sizeof two);
  EXPECT_FALSE(t.ReadBits(u, 33));
  EXPECT_FALSE(t.ConsumeBits(17));
  EXPECT_EQ(t.RemainingBitCount(), 16u);
  // Reading 0xa, the top half of the first byte, shows that the refused calls above left the
  // reader at bit 0.
  EXPECT_TRUE(t.PeekBits(u, 4));
  EXPECT_EQ(u, 0xau);
  // With two bytes, (2, 0) is the end position and is allowed, one bit further is not, and a bit
  // offset has to stay within 0 to 7.
  EXPECT_FALSE(t.Seek(2, 1));
  EXPECT_FALSE(t.Seek(0, 8));
  EXPECT_TRUE(t.Seek(2, 0));
  EXPECT_EQ(t.RemainingBitCount(), 0u);
  // Non-symmetric: 5 values take 2 or 3 bits.
  const uint8_t ns[] = {0b01111000};
  BitReader n(ns, sizeof ns);
  // For 5 values, 0 to 2 take two bits, while 3 and 4 take three. The byte splits into 01 for 1
  // and 111 for 4; the latter is 2 * 3 + 1 - 3.
  ASSERT_TRUE(n.ReadNonSymmetric(u, 5));
  EXPECT_EQ(u, 1u);
  ASSERT_TRUE(n.ReadNonSymmetric(u, 5));
  EXPECT_EQ(u, 4u);
  ASSERT_TRUE(n.ReadNonSymmetric(u, 1));
  EXPECT_EQ(u, 0u);
}

TEST(NaluTest, StartCodesAndEmulationPrevention) {
  const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3};
  auto units = FindNaluIndices(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 2u);
  // startOffset is where the start code begins and payloadOffset is the NAL header byte after it,
  // so payloadSize counts the header too.
  EXPECT_EQ(units[0].startOffset, 0u);
  EXPECT_EQ(units[0].payloadOffset, 4u);
  EXPECT_EQ(units[0].payloadSize, 3u);
  EXPECT_EQ(units[1].startOffset, 7u);
  EXPECT_EQ(units[1].payloadOffset, 10u);
  EXPECT_EQ(units[1].payloadSize, 2u);
  // Four-byte start code after a unit: the unit ends before the extra zero.
  const std::vector<uint8_t> four = {0, 0, 1, 0x41, 9, 0, 0, 0, 1, 0x65, 7};
  units = FindNaluIndices(four.data(), four.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].payloadSize, 2u);
  EXPECT_EQ(units[1].startOffset, 5u);
  // Too short, or a start code ending in the last byte: nothing.
  const uint8_t three[] = {0, 0, 1};
  EXPECT_TRUE(FindNaluIndices(three, 3).empty());
  const uint8_t tail[] = {5, 6, 0, 0, 1};
  EXPECT_TRUE(FindNaluIndices(tail, sizeof tail).empty());

  struct Case {
    std::vector<uint8_t> in, out;
  };
  // A 3 is dropped only directly after two zeros, even as the last byte. The zero count restarts
  // there, so the second 3 in the third case is kept, as is the 3 after a single zero in the last.
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{7, 0, 0, 3}, {7, 0, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 3, 0, 0, 2}, {0, 3, 0, 0, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeRbsp(c.in.data(), c.in.size()), c.out);
}

// A hand-made H.264 SPS RBSP (after the NAL header).
std::vector<uint8_t> H264Sps(uint32_t profile, uint32_t widthMbs, uint32_t heightUnits, bool frameMbsOnly,
                             uint32_t cropBottom, uint32_t log2FrameNum = 0, int badDelta = 0) {
  // Fields are written in bitstream order with no alignment between them, so adding or dropping
  // one shifts everything the parser reads afterwards.
  BitWriter w;
  w.Put(profile, 8);
  w.Put(0, 8);
  w.Put(40, 8);
  w.Ue(0);
  // Of the profiles used here only 100 carries the chroma, bit depth and scaling fields. Without
  // them 4:2:0 is implied, so one vertical crop unit is still two rows in a progressive stream.
  if (profile == 100) {
    w.Ue(1);  // chroma_format_idc
    w.Ue(0);
    w.Ue(0);
    w.Put(0, 1);
    w.Put(badDelta ? 1 : 0, 1);  // scaling matrix present
    if (badDelta) {
      w.Put(1, 1);  // first list present
      w.Se(badDelta);
      // Scaling starts from 8, so a delta of -128 gives (8 - 128 + 256) % 256 = 136. As that is
      // not zero the list goes on, and its 15 other deltas have to be present.
      for (int i = 1; i < 16; ++i) w.Se(0);  // the rest of the 4x4 list
      for (int i = 1; i < 8; ++i) w.Put(0, 1);
    }
  }
  // Written as log2_max_frame_num_minus4, which the standard limits to 12; the 29 used below is
  // out of range.
  w.Ue(log2FrameNum);
  w.Ue(0);  // poc type 0
  w.Ue(2);
  w.Ue(1);
  w.Put(0, 1);
  w.Ue(widthMbs - 1);
  w.Ue(heightUnits - 1);
  w.Put(frameMbsOnly ? 1 : 0, 1);
  // This flag for macroblock-adaptive frame/field coding exists only when frame_mbs_only is 0.
  if (!frameMbsOnly) w.Put(0, 1);
  w.Put(1, 1);
  w.Put(cropBottom ? 1 : 0, 1);
  if (cropBottom) {
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(cropBottom);
  }
  w.Put(0, 1);
  w.Put(1, 1);  // stop bit
  return w.bytes;
}

TEST(H264SpsTest, HandMadeSizesAndRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sps;
    bool ok;
    int width, height;
  };
  // The 1080p case is 68 * 16 = 1088 rows less 4 * 2. Interlaced height units and crop units both
  // count double, so 34 * 32 = 1088 less 4 * 4 gives 1072. The crop of 9 removes 18 rows from a
  // picture of 16, and 1025 macroblocks are 16400 pixels wide.
  const Case cases[] = {
      {"1080p cropped", H264Sps(100, 120, 68, true, 4), true, 1920, 1080},
      {"interlaced", H264Sps(100, 120, 34, false, 4), true, 1920, 1072},
      {"baseline 720p", H264Sps(66, 80, 45, true, 0), true, 1280, 720},
      {"log2_max_frame_num 29", H264Sps(66, 80, 45, true, 0, 29), false, 0, 0},
      {"delta_scale 128", H264Sps(100, 80, 45, true, 0, 0, 128), false, 0, 0},
      {"delta_scale -128 is fine", H264Sps(100, 80, 45, true, 0, 0, -128), true, 1280, 720},
      {"crop past the picture", H264Sps(66, 1, 1, true, 9), false, 0, 0},
      {"wider than 16384", H264Sps(66, 1025, 1, true, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BitReader r(c.sps.data(), c.sps.size());
    int32_t w = -1, h = -1;
    EXPECT_EQ(ParseH264Sps(r, &w, &h), c.ok);
    if (c.ok) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    } else {
      EXPECT_EQ(w, -1);  // untouched
    }
  }
  // Profile 135 is read as if it had no chroma fields: the same bits as profile 66.
  auto p135 = H264Sps(66, 80, 45, true, 0);
  p135[0] = 135;
  BitReader r(p135.data(), p135.size());
  int32_t w = 0, h = 0;
  ASSERT_TRUE(ParseH264Sps(r, &w, &h));
  EXPECT_EQ(w, 1280);
  // Every truncation fails.
  auto full = H264Sps(100, 120, 68, true, 4);
  // The reader gets only the first n bytes, so it has to stop at its own limit and not run on into
  // the rest of full. A failure prints n.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    BitReader t(full.data(), n);
    EXPECT_FALSE(ParseH264Sps(t, &w, &h)) << n;
  }
}

// Builds the SPS without its two-byte NAL header, which is also how ParseH265Sps expects it.
// subLayers is the coded value, the number of sub-layers minus one.
std::vector<uint8_t> H265Sps(int subLayers, uint32_t width, uint32_t height, uint32_t lumaDepth,
                             uint32_t chromaDepth, bool conformance) {
  BitWriter w;
  w.Put(0, 4);
  w.Put(subLayers, 3);
  w.Put(1, 1);
  w.Put(0, 2);
  w.Put(0, 1);
  w.Put(1, 5);
  w.Put(0x60000000, 32);
  w.Put(0xb, 4);
  w.Put(0, 32);
  w.Put(0, 12);
  w.Put(120, 8);
  for (int i = 0; i < subLayers; ++i) w.Put(0, 2);
  // With any sub-layers the flag pairs are padded to eight, so these two loops together write 16
  // bits. All flags are zero, hence no sub-layer profile or level data follows.
  if (subLayers > 0)
    for (int i = subLayers; i < 8; ++i) w.Put(0, 2);
  w.Ue(0);
  w.Ue(1);
  w.Ue(width);
  w.Ue(height);
  w.Put(conformance ? 1 : 0, 1);
  // The bottom offset of 4 would hide 8 rows in 4:2:0, yet the tests expect 1088: the parser
  // reports the coded size and only reads past the window.
  if (conformance) {
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(4);
  }
  w.Ue(lumaDepth);
  w.Ue(chromaDepth);
  w.Put(0xffffffff, 32);  // later fields, so the SPS is long enough
  w.Put(0xffffffff, 32);
  return w.bytes;
}

TEST(H265SpsTest, HandMadeSizesAndRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sps;
    bool ok;
    int width, height;
  };
  const Case cases[] = {
      {"1080p coded with a conformance window", H265Sps(0, 1920, 1088, 0, 0, true), true, 1920, 1088},
      {"two sub-layers", H265Sps(2, 1280, 720, 2, 2, false), true, 1280, 720},
      {"seven sub-layers is too many", H265Sps(7, 1280, 720, 0, 0, false), false, 0, 0},
      {"unequal bit depths", H265Sps(0, 1280, 720, 2, 0, false), false, 0, 0},
      {"zero width", H265Sps(0, 0, 720, 0, 0, false), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H265SpsResult res;
    EXPECT_EQ(ParseH265Sps(c.sps.data(), c.sps.size(), &res), c.ok);
    if (c.ok) {
      EXPECT_EQ(res.width, c.width);
      EXPECT_EQ(res.height, c.height);
      EXPECT_EQ(res.general_level_idc, 120);
    }
  }
  auto sps = H265Sps(0, 1920, 1088, 0, 0, true);
  H265SpsResult res;
  // Nineteen bytes hold the width and height in full but end inside the conformance window, and
  // the SPS must still be refused.
  EXPECT_FALSE(ParseH265Sps(sps.data(), 19, &res));
  // Emulation-prevention bytes inside the SPS are skipped while reading.
  std::vector<uint8_t> escaped;
  int zeros = 0;
  for (uint8_t byte : sps) {
    // Mirrors an encoder: after two zeros, a byte of 3 or less gets a 3 put before it, and
    // counting restarts with that byte.
    if (zeros == 2 && byte <= 3) {
      escaped.push_back(3);
      zeros = 0;
    }
    escaped.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // Makes sure at least one byte was inserted, since otherwise the parse below would prove nothing
  // about escapes.
  ASSERT_GT(escaped.size(), sps.size());
  ASSERT_TRUE(ParseH265Sps(escaped.data(), escaped.size(), &res));
  EXPECT_EQ(res.height, 1088);
}

// The first SPS of an Annex B file, parsed as the send track does.
bool ParseFileSps(const std::string& path, bool h265, int* width, int* height) {
  const std::string data = testsupport::ReadWholeFile(path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (const NaluIndex& u : FindNaluIndices(bytes, data.size())) {
    const uint8_t* nal = bytes + u.payloadOffset;
    // The low five bits of the one-byte H.264 header hold the type, 7 for an SPS. ParseH264Sps
    // reads from a BitReader, so the escapes are removed first.
    if (!h265 && (nal[0] & 0x1f) == 7) {
      auto rbsp = UnescapeRbsp(nal + 1, u.payloadSize - 1);
      BitReader r(rbsp.data(), rbsp.size());
      return ParseH264Sps(r, width, height);
    }
    // The H.265 type sits in bits 1 to 6 of the first header byte, so type 33 appears as 0x42.
    // Escapes stay in, because ParseH265Sps skips them itself.
    if (h265 && (nal[0] & 0x7e) == 0x42) {
      H265SpsResult res;
      if (!ParseH265Sps(nal + 2, u.payloadSize - 2, &res)) return false;
      *width = res.width;
      *height = res.height;
      return true;
    }
  }
  return false;
}

TEST(SpsFromEncodesTest, AgreesWithFfprobe) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* size;
    const char* codec;  // encoder and options
    bool h265;
    const char* probeFields;  // ffprobe's width,height or coded_width,coded_height
  };
  // H.264 results have cropping applied and are compared with the display size, H.265 results with
  // the coded size. A minimum coding unit of 16 makes the two differ for x265 at 1080p, as 1080 is
  // not a multiple of 16 and is coded as 1088.
  const Case cases[] = {
      {"x264 1080p", "1920x1080", "libx264 -pix_fmt yuv420p", false, "width,height"},
      {"x264 720p", "1280x720", "libx264 -pix_fmt yuv420p", false, "width,height"},
      {"x264 interlaced", "720x576", "libx264 -pix_fmt yuv420p -flags +ildct+ilme -x264opts interlaced=1",
       false, "width,height"},
      {"x264 High 4:4:4", "640x360", "libx264 -pix_fmt yuv444p", false, "width,height"},
      {"x265 1080p", "1920x1080", "libx265 -pix_fmt yuv420p -x265-params log-level=error:min-cu-size=16",
       true, "coded_width,coded_height"},
      {"x265 4:2:2", "1280x720", "libx265 -pix_fmt yuv422p -x265-params log-level=error", true,
       "coded_width,coded_height"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("sps.bin");
    // The raw h264 and hevc formats write Annex B start codes, which FindNaluIndices needs. Each
    // case reuses the same path, and -y lets ffmpeg overwrite it without asking.
    const std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + c.size +
                            ":rate=25 -frames:v 2 -c:v " + c.codec + " -f " + (c.h265 ? "hevc" : "h264") +
                            " '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string probe = testsupport::Shell("ffprobe -v error -select_streams v:0 -show_entries stream=" +
                                           std::string(c.probeFields) + " -of csv=p=0 '" + path + "'");
    int pw = 0, ph = 0;
    // csv=p=0 leaves out the section name, so the output begins with the two numbers. If they are
    // missing, the assertion ends the test and the remaining cases do not run.
    ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d", &pw, &ph), 2) << probe;
    int w = 0, h = 0;
    ASSERT_TRUE(ParseFileSps(path, c.h265, &w, &h));
    EXPECT_EQ(w, pw);
    EXPECT_EQ(h, ph);
  }
}

}  // namespace
