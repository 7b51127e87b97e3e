#pragma once
// Where a capture's pictures come from: a camera or the moving test picture.
#include <cstdint>
#include <memory>
#include <string>

namespace nodrix {

class PictureSource {
 public:
  enum Result { kPicture, kNone, kLost };
  virtual ~PictureSource() = default;
  // Puts the next picture, contiguous I420 of the size the source was made for, into i420 and
  // its time in ms into *timestamp_ms; n counts the calls from 0. kNone: the device had no
  // picture ready in time (ask again); kLost: the device is gone, *reason says why, and every
  // later call answers kLost.
  virtual Result Next(uint64_t n, uint8_t* i420, int64_t* timestamp_ms, std::string* reason) = 0;
};

// The moving test picture (pixel_convert.h) of a virtual camera (style 0) or desktop (style 1)
// at fps, carrying an identity mark (rtc/virtual_device_list.h).
std::unique_ptr<PictureSource> MakePatternSource(int width, int height, int fps, int style, uint32_t mark);

}  // namespace nodrix
