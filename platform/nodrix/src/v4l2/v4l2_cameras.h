#pragma once
// The V4L2 cameras: the video<N> nodes of the device folder (v4l2_io.h) that capture video with
// streaming I/O, in the order of their number.
#include <string>
#include <vector>

namespace nodrix {
namespace v4l2 {

struct Camera {
  std::string path;    // the device node
  std::string card;    // the driver's name for the device ("Integrated Camera")
  std::string driver;  // "uvcvideo"
  std::string bus;     // "usb-0000:00:14.0-8"
};

// Nodes that cannot be read or are not cameras are left out, with a log line when that changes.
std::vector<Camera> ListCameras();

}  // namespace v4l2
}  // namespace nodrix
