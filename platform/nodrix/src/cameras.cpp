#include "cameras.h"

#include "rtc/rtc_types.h"
#include "rtc/virtual_device_list.h"
#include "v4l2/v4l2_cameras.h"
#include "v4l2/v4l2_capture.h"
#include "virtual_devices.h"

namespace nodrix {

std::vector<CameraEntry> ListCameras() {
  std::vector<CameraEntry> list;
  for (const auto& c : v4l2::ListCameras()) {
    list.push_back({c.card.empty() ? c.path : c.card, c.path, c.bus, c.path, -1});
  }
  const auto declared = rtc::device::CurrentVirtualDevices().cameras;
  for (size_t i = 0; i < declared.size(); ++i) {
    list.push_back({declared[i].name, declared[i].id, "nodrix-test-pattern", "", static_cast<int>(i)});
  }
  return list;
}

std::unique_ptr<PictureSource> OpenCamera(const std::string& text, int width, int height, int fps, int* code,
                                          std::string* name, std::string* error) {
  if (!text.empty()) {
    for (const auto& c : ListCameras()) {
      if (text != c.id && text != c.name) continue;
      *name = c.name;
      if (c.path.empty()) return MakePatternSource(width, height, fps, 0, CameraMark(c.virtual_position));
      auto source = v4l2::CameraSource::Open(c.path, width, height, fps, error);
      if (!source) *code = rtc::kRtcErrorIo;
      return source;
    }
  }
  *code = rtc::kRtcErrorInvalidArgument;
  *error = "no such camera";
  return nullptr;
}

}  // namespace nodrix
