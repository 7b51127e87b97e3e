#pragma once
// The engine's chooser of screens. Device names and ids are written into caller buffers of
// at least 256 bytes. The engine owns the object; it lives until the engine is destroyed.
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
  virtual bool GetDevice(int index, char* name, char* id) = 0;
};
