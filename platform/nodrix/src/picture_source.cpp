/*
 * Supplies drawn pictures in place of a device's, each one worked out from its number alone.
 */
#include "picture_source.h"

#include "pixel_convert.h"
#include "virtual_devices.h"

namespace nodrix {
namespace {

class PatternSource : public PictureSource {
 public:
  PatternSource(int width, int height, int fps, int style, uint32_t mark)
      : width_(width), height_(height), fps_(fps), style_(style), mark_(mark) {}
  // Always yields a picture, so the reason is never set. Times come from n without adding up
  // rounding: at 30 fps they are 0, 33, 66, 100. fps must not be 0.
  Result Next(uint64_t n, uint8_t* i420, int64_t* timestamp_ms, std::string*) override {
    DrawTestPattern(i420, width_, height_, n, style_);
    DrawIdentityMark(i420, width_, height_, mark_);
    *timestamp_ms = static_cast<int64_t>(n * 1000 / static_cast<uint64_t>(fps_));
    return kPicture;
  }

 private:
  const int width_, height_, fps_, style_;
  const uint32_t mark_;
};

}  // namespace

std::unique_ptr<PictureSource> MakePatternSource(int width, int height, int fps, int style, uint32_t mark) {
  return std::make_unique<PatternSource>(width, height, fps, style, mark);
}

}  // namespace nodrix
