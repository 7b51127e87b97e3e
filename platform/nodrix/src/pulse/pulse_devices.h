#pragma once
// The sound server's sources (microphones, monitors of its sinks) and sinks (playout devices).
#include <cstdint>
#include <string>
#include <vector>

namespace nodrix {
namespace pulse {

struct Device {
  uint32_t index = 0;       // the server's own index
  std::string name;         // the server's unique name ("alsa_output.pci-...", "null.monitor")
  std::string description;  // for people ("Built-in Audio Analog Stereo")
};

struct DeviceLists {
  std::vector<Device> sources;  // the default source first, then the server's order
  std::vector<Device> sinks;    // the default sink first, then the server's order
};

// Asks the server (pulse_connection.h) for both lists; false when no server answered in time,
// with *silent (when given) true when one is there but did not answer in time.
bool ListDevices(DeviceLists* out, bool* silent = nullptr);

}  // namespace pulse
}  // namespace nodrix
