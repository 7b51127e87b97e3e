#pragma once
// What the microphone and playout managers share: the cached list of one kind of audio device,
// the current index and name, and the rules for choosing. The list and the current choice are
// guarded by a mutex that is never held while the engine is called.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/device_info.h"

namespace strova {

class AudioDeviceChooser {
 public:
  struct Kind {
    const char* className;  // "AudInputManager" or "PlayoutManager", for the log lines
    const char* listName;   // "m_audioDevice" or "m_playOutDevice"
    bool recording;         // microphones, else playout devices
    bool countInNameLine;   // SetCurDeviceName's line ends with the device count
    std::function<void(int deviceIndex)> applyIndex;         // the engine's hook for an index
    std::function<void(const std::string& name)> applyName;  // the engine's hook for a name
  };

  explicit AudioDeviceChooser(Kind kind);
  ~AudioDeviceChooser();

  int getDeviceCount();
  bool getCurDeviceIndex(int* index);
  bool setCurDevice(int index);
  bool setCurDeviceName(const char* name);
  bool getDevice(int index, char* name, char* id);

 private:
  std::string fn(const char* operation) const;
  void refreshLocked();

  const Kind m_kind;
  std::unique_ptr<rtc::AudioDeviceInfo> m_deviceInfo;  // may be null
  std::mutex m_mutex;
  std::vector<rtc::AudioDeviceRecord> m_devices;
  int m_curIndex = 0;
  std::string m_curName;
};

}  // namespace strova
