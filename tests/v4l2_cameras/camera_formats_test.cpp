// Which of a camera's formats is captured for a wanted size and frame rate.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "v4l2/v4l2_formats.h"

namespace {

using nodrix::v4l2::ChooseFormat;
using nodrix::v4l2::FormatOption;

constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV, MJPG = V4L2_PIX_FMT_MJPEG, NV12 = V4L2_PIX_FMT_NV12;

// What a common USB camera offers: YUYV at full rate only at small sizes, MJPEG up to 1080p.
const std::vector<FormatOption> kUsbCamera = {
    {YUYV, 640, 480, 30},  {YUYV, 1280, 720, 10},  {MJPG, 640, 480, 30},
    {MJPG, 1280, 720, 30}, {MJPG, 1920, 1080, 30},
};

TEST(CameraFormats, ChoiceFollowsSizeThenRateThenFormat) {
  // Takes the base list by value, so adding to it leaves the shared kUsbCamera as it is.
  auto with = [](std::vector<FormatOption> base, std::vector<FormatOption> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Each row holds a wish and the option that must win. For 800x600 at 30 fps, 640x480 does not
  // cover the size and 1280x720 is the smallest that does; YUYV manages only 10 fps there, so
  // MJPEG is expected. In the H264 row the exact size loses to a larger MJPEG one, because an
  // unreadable format is out before sizes are compared.
  struct Case {
    const char* what;
    std::vector<FormatOption> offered;
    int width, height, fps;
    bool found;
    FormatOption expected;
  } cases[] = {
      {"exact size, uncompressed first", kUsbCamera, 640, 480, 30, true, {YUYV, 640, 480, 30}},
      {"YUYV too slow at 720p", kUsbCamera, 1280, 720, 30, true, {MJPG, 1280, 720, 30}},
      {"YUYV fast enough at 720p", kUsbCamera, 1280, 720, 10, true, {YUYV, 1280, 720, 10}},
      {"smaller wish: the smallest size that covers it",
       kUsbCamera,
       320,
       240,
       15,
       true,
       {YUYV, 640, 480, 30}},
      {"between sizes: the larger one", kUsbCamera, 800, 600, 30, true, {MJPG, 1280, 720, 30}},
      {"larger than every size: the largest", kUsbCamera, 3840, 2160, 30, true, {MJPG, 1920, 1080, 30}},
      {"NV12 before YUYV and MJPEG",
       with(kUsbCamera, {{NV12, 1280, 720, 30}}),
       1280,
       720,
       30,
       true,
       {NV12, 1280, 720, 30}},
      {"none reaches the rate: the fastest",
       {{YUYV, 640, 480, 5}, {MJPG, 640, 480, 15}},
       640,
       480,
       30,
       true,
       {MJPG, 640, 480, 15}},
      {"unknown rate counts as reaching it",
       {{MJPG, 640, 480, 30}, {YUYV, 640, 480, 0}},
       640,
       480,
       30,
       true,
       {YUYV, 640, 480, 0}},
      {"formats that cannot be read are passed over",
       {{V4L2_PIX_FMT_H264, 640, 480, 30}, {MJPG, 1920, 1080, 30}},
       640,
       480,
       30,
       true,
       {MJPG, 1920, 1080, 30}},
      {"nothing readable",
       {{V4L2_PIX_FMT_H264, 640, 480, 30}, {V4L2_PIX_FMT_RGB24, 640, 480, 30}},
       640,
       480,
       30,
       false,
       {}},
      {"nothing offered", {}, 640, 480, 30, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FormatOption chosen;
    ASSERT_EQ(ChooseFormat(c.offered, c.width, c.height, c.fps, &chosen), c.found);
    // A row that finds nothing has no expected option, so chosen is not looked at.
    if (!c.found) continue;
    // Compared as text so that a failure prints the formats by name and not as bare numbers.
    EXPECT_EQ(nodrix::v4l2::FourccText(chosen.fourcc), nodrix::v4l2::FourccText(c.expected.fourcc));
    EXPECT_EQ(chosen.width, c.expected.width);
    EXPECT_EQ(chosen.height, c.expected.height);
    // The rate is that of the offered option and not the wish: a wish for 15 fps expects 30, and
    // an unknown rate stays 0.
    EXPECT_EQ(chosen.fps, c.expected.fps);
  }
}

}  // namespace
