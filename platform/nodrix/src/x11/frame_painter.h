#pragma once
// How a decoded picture is laid out in a window with the render parameters, and the painting of it
// into a 32-bit window image (libyuv: rotation, scaling, mirroring, conversion).
//
// Render parameters: rotation 0, 90, 180 or 270 degrees clockwise; fill mode 2 ("full") fills the
// window and cuts what overhangs, any other value ("fit") shows the whole picture with black bars;
// mirror type 1 mirrors the picture left to right, any other value does not. The picture keeps its
// proportions in both fill modes.
#include <cstdint>
#include <vector>

#include "rtc/media_types.h"

namespace nodrix {
namespace x11 {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

// Which part of a picture (already rotated) is shown, and where in the window. Offsets and sizes in
// the picture are even, as I420 chroma needs; an empty target when nothing can be shown.
struct Placement {
  Rect source;
  Rect target;
};
Placement Place(int picture_width, int picture_height, int window_width, int window_height, int fill_mode);

class FramePainter {
 public:
  // Paints the contiguous I420 picture into the image (window_width × window_height pixels of 4
  // bytes, stride bytes a row): B,G,R,X bytes when bgrx, else R,G,B,X. The area outside the picture
  // is black. Scratch buffers are kept, so nothing is allocated while sizes stay the same. False when
  // nothing could be painted.
  bool Paint(const uint8_t* i420, int width, int height, const rtc::RemoteRenderParam& param, uint8_t* image,
             int stride, int window_width, int window_height, bool bgrx);
  // The image was replaced: the next Paint clears it all.
  void Invalidate() { painted_ = Rect{}; }

 private:
  std::vector<uint8_t> rotated_, scaled_, mirrored_;
  Rect painted_;  // where the last picture went; the rest of the image is already black
};

}  // namespace x11
}  // namespace nodrix
