#pragma once
// The microphone and playout managers share their operations: each exported interface's
// operations go to one AudioDeviceChooser.
#include "devices/AudioDeviceChooser.h"

namespace strova {

template <class Interface>
class AudioDeviceManager : public Interface {
 public:
  explicit AudioDeviceManager(AudioDeviceChooser::Kind kind) : m_chooser(std::move(kind)) {}

  int Reserved1() override { return 0; }
  bool Reserved2() override { return false; }
  int GetDeviceCount() override { return m_chooser.getDeviceCount(); }
  bool GetCurDeviceIndex(int* index) override { return m_chooser.getCurDeviceIndex(index); }
  bool SetCurDevice(int index) override { return m_chooser.setCurDevice(index); }
  bool SetCurDeviceName(const char* name) override { return m_chooser.setCurDeviceName(name); }
  bool GetDevice(int index, char* name, char* id) override { return m_chooser.getDevice(index, name, id); }

 private:
  AudioDeviceChooser m_chooser;
};

}  // namespace strova
