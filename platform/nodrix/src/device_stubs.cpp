// Device lists and camera preview. Virtual devices come with the media work; until then the
// lists are empty and the preview answers kRtcErrorNotAvailable.
#include "log.h"
#include "rtc/device_info.h"

namespace rtc {
namespace {

class EmptyVideoDeviceInfo : public VideoDeviceInfo {
 public:
  // With no devices there is no valid index, which is why GetDeviceName refuses without looking at
  // the one it is given.
  uint32_t NumberOfDevices() override { return 0; }
  int GetDeviceName(uint32_t, char* name, uint32_t name_size, char* unique_id,
                    uint32_t unique_id_size, char* product_id, uint32_t product_id_size) override {
    // Every buffer that exists and has room is ended at its first byte, so a caller that ignores
    // the error code reads an empty string, not uninitialised memory.
    if (name && name_size) name[0] = '\0';
    if (unique_id && unique_id_size) unique_id[0] = '\0';
    if (product_id && product_id_size) product_id[0] = '\0';
    return kRtcErrorInvalidArgument;
  }
};

class EmptyAudioDeviceInfo : public AudioDeviceInfo {
 public:
  // The vector is not cleared: kRtcOk means nothing was added, and entries the caller already had
  // stay in it.
  int RecordingDevices(std::vector<AudioDeviceRecord>* devices) override {
    return devices ? kRtcOk : kRtcErrorInvalidArgument;
  }
  int PlayoutDevices(std::vector<AudioDeviceRecord>* devices) override {
    return devices ? kRtcOk : kRtcErrorInvalidArgument;
  }
};

}  // namespace

std::unique_ptr<VideoDeviceInfo> VideoDeviceInfo::CreateDeviceInfo() {
  return std::make_unique<EmptyVideoDeviceInfo>();
}

std::unique_ptr<AudioDeviceInfo> AudioDeviceInfo::CreateDeviceInfo() {
  return std::make_unique<EmptyAudioDeviceInfo>();
}

// Same contract as the audio lists: a null vector is refused, and a given one comes back as it
// was.
int DesktopDeviceInfo::DesktopDevices(std::vector<DeviceName>* devices) {
  return devices ? kRtcOk : kRtcErrorInvalidArgument;
}

namespace device {

int StartCameraPreview(const std::string& device_id, void*, PreviewFrameCallback,
                       VideoResolution, CameraOpenCallback) {
  NLOG(kWarning, nullptr, "camera preview not available yet, device:" << device_id);
  return kRtcErrorNotAvailable;
}

// Matches StartCameraPreview, which starts nothing that could be stopped.
int StopCameraPreview(const std::string&) { return kRtcErrorNotAvailable; }

}  // namespace device
}  // namespace rtc
