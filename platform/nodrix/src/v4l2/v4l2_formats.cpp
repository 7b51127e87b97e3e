/*
 * Lists what a camera can capture and picks the option that suits a wanted size and rate.
 * QueryFormats walks the driver's formats and, for each supported one, its sizes, asking MaxFps
 * for the rate at each size. ChooseFormat then compares the resulting options by an ordered key
 * without touching the device. FormatRank serves both halves: it decides which formats are
 * supported and breaks ties between them.
 */
#include "v4l2/v4l2_formats.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "v4l2/v4l2_io.h"

namespace nodrix {
namespace v4l2 {
namespace {

// Lower is better. Supported treats 3 as unsupported, so a new format needs a rank below that, and
// a case in the capture code's conversion.
int FormatRank(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return 0;
    case V4L2_PIX_FMT_YUYV:
      return 1;
    case V4L2_PIX_FMT_MJPEG:
      return 2;
    default:
      return 3;
  }
}

// The highest frame rate the camera gives for that format and size; 0 when it does not say.
int MaxFps(Io& io, int fd, uint32_t fourcc, int width, int height) {
  int best = 0;
  // The driver ends an enumeration with an error; the fixed limit also ends it if the error never
  // comes.
  for (uint32_t i = 0; i < 64; ++i) {
    struct v4l2_frmivalenum iv;
    std::memset(&iv, 0, sizeof iv);
    iv.index = i;
    iv.pixel_format = fourcc;
    iv.width = static_cast<uint32_t>(width);
    iv.height = static_cast<uint32_t>(height);
    if (io.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    // Discrete intervals are listed one by one; a stepwise range is given once, its shortest first.
    const struct v4l2_fract f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
    // The rate is the inverse of the interval: 1/30 s gives 30. The division drops fractions, and
    // a zero numerator is skipped to avoid dividing by zero.
    if (f.numerator > 0) best = std::max(best, static_cast<int>(f.denominator / f.numerator));
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return best;
}

// Clamps to the range, then rounds down to a step counted from min, not from zero. With want 650,
// min 160, max 1920 and step 16, the result is 160 + 30 * 16 = 640. Steps of 0 and 1 need no
// rounding.
int Fit(int want, uint32_t min, uint32_t max, uint32_t step) {
  int64_t v = std::clamp<int64_t>(want, min, max);
  if (step > 1) v = min + (v - min) / step * step;
  return static_cast<int>(v);
}

}  // namespace

bool Supported(uint32_t fourcc) { return FormatRank(fourcc) < 3; }

std::string FourccText(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte. Unprintable bytes become '?' so that the text
    // can go into logs and errors.
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

std::vector<FormatOption> QueryFormats(Io& io, int fd, int want_width, int want_height) {
  std::vector<FormatOption> options;
  for (uint32_t i = 0; i < 64; ++i) {
    struct v4l2_fmtdesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.Ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
    if (!Supported(desc.pixelformat)) continue;
    bool listed = false;
    for (uint32_t k = 0; k < 256; ++k) {
      struct v4l2_frmsizeenum size;
      std::memset(&size, 0, sizeof size);
      size.index = k;
      size.pixel_format = desc.pixelformat;
      if (io.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      FormatOption o;
      o.fourcc = desc.pixelformat;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        o.width = static_cast<int>(size.discrete.width);
        o.height = static_cast<int>(size.discrete.height);
      } else {
        const auto& s = size.stepwise;
        o.width = Fit(want_width, s.min_width, s.max_width, s.step_width);
        o.height = Fit(want_height, s.min_height, s.max_height, s.step_height);
      }
      o.fps = MaxFps(io, fd, o.fourcc, o.width, o.height);
      options.push_back(o);
      listed = true;
      // A stepwise or continuous range is described by a single entry, so there is nothing more to
      // ask for.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
    if (!listed) options.push_back({desc.pixelformat, want_width, want_height, 0});
  }
  return options;
}

bool ChooseFormat(const std::vector<FormatOption>& options, int want_width, int want_height, int want_fps,
                  FormatOption* chosen) {
  const FormatOption* best = nullptr;
  // Smaller keys are better.
  auto key = [&](const FormatOption& o) {
    const int64_t area = static_cast<int64_t>(o.width) * o.height;
    const bool large_enough = o.width >= want_width && o.height >= want_height;
    const bool fast_enough = o.fps >= want_fps || o.fps == 0;
    // Tuples compare from left to right, so a later field matters only on a tie. For 1280x720, an
    // exact match (area 921600) beats 1920x1080 (2073600). If no size is large enough, the negated
    // area makes 800x600 (-480000) beat 640x480 (-307200). An unknown rate counts as fast enough,
    // but the last field places it behind a known one.
    return std::make_tuple(large_enough ? 0 : 1, large_enough ? area : -area, fast_enough ? 0 : 1,
                           fast_enough ? 0 : -o.fps, FormatRank(o.fourcc), -o.fps);
  };
  for (const auto& o : options) {
    if (!Supported(o.fourcc) || o.width <= 0 || o.height <= 0) continue;
    // The strict comparison keeps the earlier option when keys are equal.
    if (!best || key(o) < key(*best)) best = &o;
  }
  if (!best) return false;
  *chosen = *best;
  return true;
}

}  // namespace v4l2
}  // namespace nodrix
