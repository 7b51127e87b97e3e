/*
 * Turns a decoded I420 picture into the pixels of a window image by rotating, cropping, scaling,
 * mirroring and converting it. Each step reads the planes left by the one before; rotation,
 * scaling and mirroring write a scratch buffer of their own and are skipped when not needed, so
 * the caller's picture is never written. The layout is worked out on the rotated size, and the
 * rectangle painted last is remembered so that the black bars are cleared only when it changes.
 */
#include "x11/frame_painter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pixel_convert.h"

namespace nodrix {
namespace x11 {
namespace {

// Plane pointers and strides of an I420 picture, possibly a part of a larger one. The caller's
// picture is only read.
struct Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int stride_y, stride_uv;
  int width, height;
};

// Lays planes over one contiguous buffer without copying. Chroma sizes round up: a 5x3 picture has
// 15 bytes of Y, then U and V of 3x2 each, at offsets 15 and 21.
Planes Whole(const uint8_t* i420, int width, int height) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  uint8_t* y = const_cast<uint8_t*>(i420);
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  return {y, u, v, width, cw, width, height};
}

// Moves the plane pointers and keeps the strides. With an odd offset the halved chroma position
// would no longer line up with the luma.
Planes Part(const Planes& p, const Rect& r) {  // r.x and r.y are even
  return {p.y + static_cast<size_t>(r.y) * p.stride_y + r.x,
          p.u + static_cast<size_t>(r.y / 2) * p.stride_uv + r.x / 2,
          p.v + static_cast<size_t>(r.y / 2) * p.stride_uv + r.x / 2,
          p.stride_y,
          p.stride_uv,
          r.width,
          r.height};
}

uint8_t* Reserve(std::vector<uint8_t>& buffer, int width, int height) {
  buffer.resize(I420Size(width, height));
  return buffer.data();
}

libyuv::RotationMode Rotation(int degrees) {
  switch (degrees) {
    case 90:
      return libyuv::kRotate90;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate270;
    default:
      return libyuv::kRotate0;
  }
}

// Clears the low bit but stays at 2 or more: 361 gives 360 and 0 gives 2, so a very flat window
// still has a strip of picture to scale.
int EvenDown(int v) { return std::max(2, v & ~1); }

}  // namespace

Placement Place(int pw, int ph, int ww, int wh, int fill_mode) {
  Placement p;
  if (pw < 2 || ph < 2 || ww < 1 || wh < 1) return p;
  const double sx = static_cast<double>(ww) / pw;
  const double sy = static_cast<double>(wh) / ph;
  if (fill_mode == 2) {
    // Full: the window is filled; the middle of the picture is shown.
    const double s = std::max(sx, sy);
    // For 640x480 in a 640x360 window the scales are 1 and 0.75. The larger one makes the source
    // 640x360 at (0, 60), so 60 rows are cut at the top and at the bottom.
    const int cw = std::min(pw, EvenDown(static_cast<int>(std::lround(ww / s))));
    const int ch = std::min(ph, EvenDown(static_cast<int>(std::lround(wh / s))));
    p.source = {((pw - cw) / 2) & ~1, ((ph - ch) / 2) & ~1, cw, ch};
    p.target = {0, 0, ww, wh};
  } else {
    // Fit: the whole picture, centred, with bars where the proportions differ.
    const double s = std::min(sx, sy);
    // The same picture and window take the smaller scale here, 0.75, which gives a 480x360 target
    // at (80, 0). The clamp keeps a very thin picture at least one pixel wide, since Paint takes a
    // zero width as nothing to show.
    const int tw = std::clamp(static_cast<int>(std::lround(pw * s)), 1, ww);
    const int th = std::clamp(static_cast<int>(std::lround(ph * s)), 1, wh);
    p.source = {0, 0, pw & ~1, ph & ~1};
    p.target = {(ww - tw) / 2, (wh - th) / 2, tw, th};
  }
  return p;
}

bool FramePainter::Paint(const uint8_t* i420, int width, int height, const rtc::RemoteRenderParam& param,
                         uint8_t* image, int stride, int window_width, int window_height, bool bgrx) {
  if (!i420 || !image || width < 2 || height < 2 || window_width < 1 || window_height < 1) return false;
  Planes picture = Whole(i420, width, height);
  const libyuv::RotationMode rotation = Rotation(param.rotation);
  if (rotation != libyuv::kRotate0) {
    const bool turned = rotation != libyuv::kRotate180;
    const int rw = turned ? height : width;
    const int rh = turned ? width : height;
    Planes r = Whole(Reserve(rotated_, rw, rh), rw, rh);
    libyuv::I420Rotate(picture.y, picture.stride_y, picture.u, picture.stride_uv, picture.v,
                       picture.stride_uv, r.y, r.stride_y, r.u, r.stride_uv, r.v, r.stride_uv, width, height,
                       rotation);
    picture = r;
  }
  const Placement place = Place(picture.width, picture.height, window_width, window_height, param.fill_mode);
  if (place.target.width <= 0) return false;
  // While the target stays the same, the new picture covers the old one exactly and the bars are
  // still black. After Invalidate painted_ is empty and cannot equal a target of positive width,
  // so the image is cleared.
  if (place.target != painted_) {
    for (int row = 0; row < window_height; ++row)
      std::memset(image + static_cast<size_t>(row) * stride, 0, window_width * 4);
  }
  Planes shown = Part(picture, place.source);
  const int tw = place.target.width, th = place.target.height;
  if (shown.width != tw || shown.height != th) {
    Planes s = Whole(Reserve(scaled_, tw, th), tw, th);
    libyuv::I420Scale(shown.y, shown.stride_y, shown.u, shown.stride_uv, shown.v, shown.stride_uv,
                      shown.width, shown.height, s.y, s.stride_y, s.u, s.stride_uv, s.v, s.stride_uv, tw, th,
                      libyuv::kFilterBox);
    shown = s;
  }
  // Done after rotation, so left and right are swapped as seen in the window, not as decoded.
  if (param.mirror_type == 1) {
    Planes m = Whole(Reserve(mirrored_, tw, th), tw, th);
    libyuv::I420Mirror(shown.y, shown.stride_y, shown.u, shown.stride_uv, shown.v, shown.stride_uv, m.y,
                       m.stride_y, m.u, m.stride_uv, m.v, m.stride_uv, tw, th);
    shown = m;
  }
  uint8_t* out =
      image + static_cast<size_t>(place.target.y) * stride + static_cast<size_t>(place.target.x) * 4;
  auto convert = bgrx ? libyuv::I420ToARGB : libyuv::I420ToABGR;
  convert(shown.y, shown.stride_y, shown.u, shown.stride_uv, shown.v, shown.stride_uv, out, stride, tw, th);
  painted_ = place.target;
  return true;
}

}  // namespace x11
}  // namespace nodrix
