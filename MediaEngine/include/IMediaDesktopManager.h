#pragma once
// The engine's chooser of screens. Screen names are written into caller buffers of at least
// 256 bytes (longer names are cut). The engine owns the object; it lives until the engine is
// destroyed.
#include <cstdint>

#include "strova_export.h"

class STROVA_API IMediaDesktopManager {
 public:
  IMediaDesktopManager();
  IMediaDesktopManager(const IMediaDesktopManager& other);
  IMediaDesktopManager& operator=(const IMediaDesktopManager& other);
  virtual ~IMediaDesktopManager();

  virtual int GetDeskTopCount() = 0;
  virtual bool GetCurDeviceIndex(const char* channelId, int* index) = 0;
  virtual bool SetCurDevice(const char* channelId, int index) = 0;
  // The screen's name, its 64-bit id and the flag the device layer reports with it.
  virtual bool GetDevice(int index, char* name, int64_t* id, bool* flag) = 0;
};
