/*
 * Converts raw pictures to and from I420 and draws the moving test picture. I420 here is
 * contiguous: the whole Y plane, then U, then V, with the chroma planes halved in both directions
 * and rounded up. The converters check no buffer sizes, so callers must first size their buffers
 * with RawFrameSize and I420Size.
 */
#include "pixel_convert.h"

#include <algorithm>
#include <cstring>

#include "rtc/media_types.h"

namespace nodrix {
namespace {

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601, limited range.
inline uint8_t RgbToY(int r, int g, int b) { return Clamp255(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
// The weights add up to 0, here and in RgbToV, so greys come out as exactly 128. In RgbToY white
// gives (56228 >> 8) + 16 = 235 and black gives 16.
inline uint8_t RgbToU(int r, int g, int b) {
  return Clamp255(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t RgbToV(int r, int g, int b) {
  return Clamp255(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Packed B, G, R(, A) pixels with bpp bytes each.
void PackedBgrToI420(const uint8_t* src, int bpp, int w, int h, uint8_t* dst) {
  // Rounded up so that an odd last column or row still gets a chroma sample: a width of 5 has 3.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* y = dst;
  uint8_t* u = dst + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  const size_t stride = static_cast<size_t>(w) * bpp;
  for (int row = 0; row < h; ++row) {
    const uint8_t* p = src + row * stride;
    uint8_t* yr = y + static_cast<size_t>(row) * w;
    for (int col = 0; col < w; ++col, p += bpp) yr[col] = RgbToY(p[2], p[1], p[0]);
  }
  for (int crow = 0; crow < ch; ++crow) {
    for (int ccol = 0; ccol < cw; ++ccol) {
      // Each chroma sample is the mean of its 2x2 block. At an odd edge the block is cut to 2
      // pixels or 1, so the sum is divided by n and not by 4. n is at least 1, since the block's
      // first pixel is always inside the picture.
      int r = 0, g = 0, b = 0, n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        int row = crow * 2 + dy;
        if (row >= h) break;
        for (int dx = 0; dx < 2; ++dx) {
          int col = ccol * 2 + dx;
          if (col >= w) break;
          const uint8_t* p = src + row * stride + static_cast<size_t>(col) * bpp;
          b += p[0];
          g += p[1];
          r += p[2];
          ++n;
        }
      }
      r /= n;
      g /= n;
      b /= n;
      u[static_cast<size_t>(crow) * cw + ccol] = RgbToU(r, g, b);
      v[static_cast<size_t>(crow) * cw + ccol] = RgbToV(r, g, b);
    }
  }
}

}  // namespace

size_t I420Size(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // For 5x3 this is 15 + 2 * 3 * 2 = 27 bytes.
  return static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
}

size_t RawFrameSize(int format, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t pixels = static_cast<size_t>(width) * height;
  switch (format) {
    case rtc::kPixelI420:
    case rtc::kPixelNV12:
      return I420Size(width, height);
    case rtc::kPixelRGB24:
      return pixels * 3;
    case rtc::kPixelARGB:
      return pixels * 4;
    default:
      // 0 marks an unknown format as well as an empty size, so callers can refuse both with one
      // test.
      return 0;
  }
}

// I420 input is not copied but answered with false, like an unknown format, and dst is then
// untouched.
bool ConvertToI420(int format, const uint8_t* src, int w, int h, uint8_t* dst) {
  switch (format) {
    case rtc::kPixelNV12: {
      const size_t luma = static_cast<size_t>(w) * h;
      const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
      std::memcpy(dst, src, luma);
      const uint8_t* uv = src + luma;
      uint8_t* u = dst + luma;
      uint8_t* v = u + chroma;
      // NV12 differs from I420 only in keeping U and V as alternating bytes, so the luma is copied
      // whole and the chroma pulled apart.
      for (size_t i = 0; i < chroma; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
      }
      return true;
    }
    case rtc::kPixelRGB24:
      PackedBgrToI420(src, 3, w, h, dst);
      return true;
    case rtc::kPixelARGB:
      // The fourth byte of each pixel is skipped.
      PackedBgrToI420(src, 4, w, h, dst);
      return true;
    default:
      return false;
  }
}

void I420ToRgb(const uint8_t* i420, int w, int h, uint8_t* rgb) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint8_t* y = i420;
  const uint8_t* u = i420 + static_cast<size_t>(w) * h;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      int c = y[static_cast<size_t>(row) * w + col] - 16;
      int d = u[static_cast<size_t>(row / 2) * cw + col / 2] - 128;
      int e = v[static_cast<size_t>(row / 2) * cw + col / 2] - 128;
      uint8_t* p = rgb + (static_cast<size_t>(row) * w + col) * 3;
      // R is written first, whereas PackedBgrToI420 reads B first. Y 235 without colour gives
      // 65390 >> 8 = 255.
      p[0] = Clamp255((298 * c + 409 * e + 128) >> 8);
      p[1] = Clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
      p[2] = Clamp255((298 * c + 516 * d + 128) >> 8);
    }
  }
}

// Redraws the whole picture from the frame number, so the buffer's old content does not matter.
// The order counts: the band covers the bars and the blocks cover the band.
void DrawTestPattern(uint8_t* i420, int w, int h, uint64_t frame, int style) {
  static const uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                      {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* y = i420;
  uint8_t* u = i420 + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  const int shift = style ? 3 : 0;
  for (int row = 0; row < h; ++row) {
    uint8_t* yr = y + static_cast<size_t>(row) * w;
    // At a width of 640 each bar is 80 columns wide. A non-zero style starts three bars further
    // on.
    for (int col = 0; col < w; ++col) yr[col] = kBars[((col * 8 / w) + shift) % 8][0];
  }
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      int bar = ((col * 2 * 8 / w) + shift) % 8;
      u[static_cast<size_t>(row) * cw + col] = kBars[bar][1];
      v[static_cast<size_t>(row) * cw + col] = kBars[bar][2];
    }
  }
  // A bright band that moves down by 4 rows per frame.
  int band = static_cast<int>((frame * 4) % static_cast<uint64_t>(std::max(1, h)));
  for (int row = band; row < std::min(h, band + std::max(2, h / 20)); ++row) {
    std::memset(y + static_cast<size_t>(row) * w, 200, static_cast<size_t>(w));
  }
  // The frame number as 16 black or white blocks along the top.
  int block = std::max(2, w / 32);
  for (int bit = 0; bit < 16; ++bit) {
    // The lowest bit is leftmost: frame 5 lights the first and third blocks. Only 16 bits are
    // shown, so frame 65536 looks like frame 0 here.
    uint8_t val = (frame >> bit) & 1 ? 235 : 16;
    for (int row = 0; row < std::min(h, block); ++row) {
      for (int col = bit * block; col < std::min(w, (bit + 1) * block); ++col) {
        y[static_cast<size_t>(row) * w + col] = val;
      }
    }
  }
}

}  // namespace nodrix
