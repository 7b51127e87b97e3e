#pragma once
// The microphone and playout lists as the library hands them out: the sound server's devices
// first (its default one first, numbered from 0), then the declared virtual devices
// (rtc/virtual_device_list.h) with their index raised by the number of real ones, so every index
// names one device. Without a sound server the lists are the virtual devices as declared.
#include <string>
#include <vector>

#include "rtc/device_info.h"

namespace nodrix {

struct AudioDevice {
  rtc::AudioDeviceRecord record;  // as listed: name for people, id the server's name
  std::string server_name;        // the sound server's name of a real device; empty for a virtual one
  bool real() const { return !server_name.empty(); }
};

std::vector<AudioDevice> ListMicrophones();
std::vector<AudioDevice> ListPlayouts();

// The device that text names: its name, its id, or its index in decimal; false for none.
bool FindMicrophone(const std::string& text, AudioDevice* out);
bool FindPlayout(const std::string& text, AudioDevice* out);

}  // namespace nodrix
