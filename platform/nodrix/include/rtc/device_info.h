#pragma once
// Capture and playout devices: camera, microphone and playout lists, screens, camera preview.
// The machine's devices come first: V4L2 cameras (unique id: the device node), the PulseAudio
// server's sources and sinks (its default device first, numbered from 0; id: the server's name of
// the device), and the X11 monitors of the display named by DISPLAY as screens. The virtual devices
// follow, in a stable order: one test-pattern camera, one tone microphone, one null playout device,
// and one desktop (tests may declare others: rtc/virtual_device_list.h). Cameras are named by their
// unique id or their name. A device that goes away while open ends its capture or playout: its open
// completion is called once more, with kRtcErrorDeviceLost.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/media_types.h"
#include "rtc/nodrix_export.h"

namespace rtc {

class NODRIX_API VideoDeviceInfo {
 public:
  // A camera list, or null when none can be made.
  static std::unique_ptr<VideoDeviceInfo> CreateDeviceInfo();
  virtual ~VideoDeviceInfo() = default;
  virtual uint32_t NumberOfDevices() = 0;
  // Name and unique id of camera index into the caller's buffers (always terminated, cut to
  // their sizes); product_id may be null. 0 on success.
  virtual int GetDeviceName(uint32_t index, char* name, uint32_t name_size, char* unique_id,
                            uint32_t unique_id_size, char* product_id = nullptr,
                            uint32_t product_id_size = 0) = 0;
};

// One microphone or playout device.
struct AudioDeviceRecord {
  int32_t index = 0;
  std::string name;
  std::string id;
};

class NODRIX_API AudioDeviceInfo {
 public:
  // A microphone and playout list, or null when none can be made.
  static std::unique_ptr<AudioDeviceInfo> CreateDeviceInfo();
  virtual ~AudioDeviceInfo() = default;
  // Append the microphones / the playout devices to the list. 0 on success.
  virtual int RecordingDevices(std::vector<AudioDeviceRecord>* devices) = 0;
  virtual int PlayoutDevices(std::vector<AudioDeviceRecord>* devices) = 0;
};

class NODRIX_API DesktopDeviceInfo {
 public:
  struct DeviceName {
    int64_t id = 0;
    std::string name;
    bool primary = false;
  };
  // Append one record per screen to the list: each X11 monitor (XRandR; its name followed by its
  // geometry, "DP-1 1920x1080+0+0"; primary as the server says), then the virtual screens.
  // PeerConnectionInterface::StartDesktopCapture takes a position in this list. 0 on success.
  static int DesktopDevices(std::vector<DeviceName>* devices);
};

namespace device {

// Show camera device_id in window at the requested size; every previewed frame goes to
// on_frame and the opened size to on_resolution, on the library's threads. 0 when started.
NODRIX_API int StartCameraPreview(const std::string& device_id, void* window, PreviewFrameCallback on_frame,
                                  VideoResolution resolution, CameraOpenCallback on_resolution);
// End the preview of that camera; no callback of it comes after this returns.
NODRIX_API int StopCameraPreview(const std::string& device_id);

// Where the null playout device writes what it plays, as a 16-bit stereo 48 kHz WAV file; an
// empty path stops writing. 0 on success, kRtcErrorIo when the file cannot be made.
NODRIX_API int SetNullPlayoutFile(const std::string& path);

}  // namespace device
}  // namespace rtc
