#include "audio_devices.h"

#include "pulse/pulse_devices.h"
#include "virtual_devices.h"

namespace nodrix {
namespace {

std::vector<AudioDevice> Combine(const std::vector<pulse::Device>& real,
                                 const std::vector<rtc::AudioDeviceRecord>& declared) {
  std::vector<AudioDevice> list;
  list.reserve(real.size() + declared.size());
  for (const auto& d : real) {
    AudioDevice a;
    a.record.index = static_cast<int32_t>(list.size());
    a.record.name = d.description;
    a.record.id = d.name;
    a.server_name = d.name;
    list.push_back(std::move(a));
  }
  const auto shift = static_cast<int32_t>(real.size());
  for (const auto& d : declared) {
    AudioDevice a;
    a.record = d;
    a.record.index += shift;
    list.push_back(std::move(a));
  }
  return list;
}

bool Find(const std::vector<AudioDevice>& list, const std::string& text, AudioDevice* out) {
  for (const auto& d : list) {
    if (text == d.record.name || text == d.record.id || text == std::to_string(d.record.index)) {
      if (out) *out = d;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<AudioDevice> ListMicrophones(bool* server_silent) {
  pulse::DeviceLists real;
  pulse::ListDevices(&real, server_silent);
  return Combine(real.sources, VirtualMicrophones());
}

std::vector<AudioDevice> ListPlayouts(bool* server_silent) {
  pulse::DeviceLists real;
  pulse::ListDevices(&real, server_silent);
  return Combine(real.sinks, VirtualPlayouts());
}

bool FindMicrophone(const std::string& text, AudioDevice* out, bool* server_silent) {
  return Find(ListMicrophones(server_silent), text, out);
}
bool FindPlayout(const std::string& text, AudioDevice* out, bool* server_silent) {
  return Find(ListPlayouts(server_silent), text, out);
}

}  // namespace nodrix
