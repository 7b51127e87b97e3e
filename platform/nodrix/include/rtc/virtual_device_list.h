#pragma once
// For tests: declares the virtual devices the library lists and opens, in place of its one
// test-pattern camera, one desktop, one tone microphone and one null playout device.
//
// Every declared camera and screen draws a picture that identifies it: a row of eight blocks, just
// below the frame counter at the top of the picture, carries its identity mark (bit i in block i, least
// significant first; a block is width / 32 pixels wide and high, at least 2; white 235 for 1, black 16 for
// 0). The mark is kCameraMarkBase + position for a camera and kScreenMarkBase + position for a screen.
//
// Microphones and playout devices keep their own device index, which need not be their list
// position: StartAudioRecordingByIndex(i) opens the microphone whose record has index i, and
// the open completion reports that record's name. When the sound server has devices, they are
// listed first, numbered from 0, and the declared ones follow with their index raised by the
// number of the server's devices; declared cameras likewise follow the machine's cameras. Names and ids may
// be of any length; whatever copies them into a caller's buffer cuts them to the buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/device_info.h"
#include "rtc/nodrix_export.h"

namespace rtc {
namespace device {

constexpr uint32_t kCameraMarkBase = 0x40;
constexpr uint32_t kScreenMarkBase = 0x80;

struct VirtualCamera {
  std::string name;
  std::string id;  // unique id; a camera is opened by its id or its name
};

struct VirtualDeviceList {
  std::vector<VirtualCamera> cameras;
  std::vector<DesktopDeviceInfo::DeviceName> screens;  // listed after the display's X11 monitors
  std::vector<AudioDeviceRecord> microphones;
  std::vector<AudioDeviceRecord> playouts;
};

// Replaces the device lists for the whole process. Captures and previews already running keep
// the picture they were started with.
NODRIX_API void DeclareVirtualDevices(const VirtualDeviceList& devices);
// The lists the library starts with.
NODRIX_API VirtualDeviceList DefaultVirtualDevices();
// The lists in force now.
NODRIX_API VirtualDeviceList CurrentVirtualDevices();

}  // namespace device
}  // namespace rtc
