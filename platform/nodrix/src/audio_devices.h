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

// *server_silent (when given): a sound server is there but did not answer in time, so its
// devices are missing from the list.
std::vector<AudioDevice> ListMicrophones(bool* server_silent = nullptr);
std::vector<AudioDevice> ListPlayouts(bool* server_silent = nullptr);

// The device that text names: its name, its id, or its index in decimal; false for none.
bool FindMicrophone(const std::string& text, AudioDevice* out, bool* server_silent = nullptr);
bool FindPlayout(const std::string& text, AudioDevice* out, bool* server_silent = nullptr);

}  // namespace nodrix
