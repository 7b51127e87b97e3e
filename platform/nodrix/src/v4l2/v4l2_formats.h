#pragma once
// The capture formats a V4L2 camera offers and the choice among them.
#include <cstdint>
#include <string>
#include <vector>

namespace nodrix {
namespace v4l2 {

class Io;

// One way of capturing: a pixel format at a picture size with the highest frame rate the camera
// gives at that size (0 when it does not say).
struct FormatOption {
  uint32_t fourcc = 0;  // V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG or V4L2_PIX_FMT_NV12
  int width = 0;
  int height = 0;
  int fps = 0;
};

// Whether pictures of that pixel format can be captured (YUYV, MJPEG, NV12).
bool Supported(uint32_t fourcc);
std::string FourccText(uint32_t fourcc);

// What the camera on fd offers in the supported formats. A format whose sizes the driver does
// not list is offered at the wanted size (the driver adjusts it when the format is set);
// stepwise sizes are offered at the wanted size fitted into their range.
std::vector<FormatOption> QueryFormats(Io& io, int fd, int want_width, int want_height);

// The option to capture pictures of want_width x want_height at want_fps with, in this order:
// the smallest size that is at least as large as wanted (no size is: the largest size); at that
// size an option that reaches the frame rate (none does: the fastest); then NV12 before YUYV
// before MJPEG (no decoding); then the higher frame rate. False when no option is supported.
bool ChooseFormat(const std::vector<FormatOption>& options, int want_width, int want_height, int want_fps,
                  FormatOption* chosen);

}  // namespace v4l2
}  // namespace nodrix
