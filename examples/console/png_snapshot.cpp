/*
 * Turns a picture in memory into a complete PNG byte string and writes it to disk in one go.
 * WritePngSnapshot converts I420 to packed RGB and hands over to WritePngRgb, which compresses the
 * rows and wraps them in three chunks. No state is kept between calls, and the file is opened only
 * after compression has succeeded.
 */
#include "png_snapshot.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Most significant byte first, as PNG stores its integers: 640 goes out as 00 00 02 80.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, so start is taken after the length is
  // written.
  PutU32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

}  // namespace

bool WritePngSnapshot(const std::string& path, const uint8_t* i420, int width, int height) {
  if (!i420 || width <= 1 || height <= 1) return false;
  const uint8_t* y = i420;
  const uint8_t* u = y + width * height;
  const uint8_t* v = u + (width / 2) * (height / 2);
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(height) * width * 3);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const int yy = y[r * width + c] - 16;
      // One chroma sample serves a 2x2 block of pixels, hence the halved row and column.
      const int uu = u[(r / 2) * (width / 2) + c / 2] - 128;
      const int vv = v[(r / 2) * (width / 2) + c / 2] - 128;
      // Limited-range BT.601 in fixed point, scaled by 256, with 128 added to round. With neutral
      // chroma, luma 235 gives (298 * 219 + 128) >> 8 = 255 and luma 16 gives 0.
      rgb.push_back(Clamp((298 * yy + 409 * vv + 128) >> 8));
      rgb.push_back(Clamp((298 * yy - 100 * uu - 208 * vv + 128) >> 8));
      rgb.push_back(Clamp((298 * yy + 516 * uu + 128) >> 8));
    }
  }
  return WritePngRgb(path, rgb.data(), width, height);
}

bool WritePngRgb(const std::string& path, const uint8_t* rgb, int width, int height) {
  if (!rgb || width <= 0 || height <= 0) return false;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (1 + width * 3));
  for (int r = 0; r < height; ++r) {
    raw.push_back(0);  // no filter
    const uint8_t* row = rgb + static_cast<size_t>(r) * width * 3;
    raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 3);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  PutU32(header, static_cast<uint32_t>(width));
  PutU32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", {});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first so the file is closed even after a short write; its result also catches
  // buffered bytes that failed to reach the disk.
  return std::fclose(f) == 0 && ok;
}
