#pragma once
// The camera list as the library hands it out: the V4L2 cameras first (v4l2/v4l2_cameras.h),
// then the declared virtual cameras (rtc/virtual_device_list.h).
#include <memory>
#include <string>
#include <vector>

#include "picture_source.h"

namespace nodrix {

struct CameraEntry {
  std::string name;
  std::string id;             // unique id: the device node of a V4L2 camera
  std::string product;        // the bus of a V4L2 camera
  std::string path;           // the V4L2 device node; empty for a virtual camera
  int virtual_position = -1;  // the position in the declared list of a virtual camera
};

std::vector<CameraEntry> ListCameras();

// Opens the camera text names (its unique id or its name) for pictures of width x height at
// fps. Null when there is none (*code kRtcErrorInvalidArgument) or it cannot be opened (*code
// kRtcErrorIo), with the reason in *error; *name gets the camera's name.
std::unique_ptr<PictureSource> OpenCamera(const std::string& text, int width, int height, int fps, int* code,
                                          std::string* name, std::string* error);

}  // namespace nodrix
