#pragma once
// The engine's chooser of cameras. Device names and ids are written into caller buffers of
// at least 256 bytes (longer texts are cut). The engine owns the object; it lives until the engine is
// destroyed.
#include "strova_export.h"

class STROVA_API IMediaDeviceManager {
 public:
  IMediaDeviceManager();
  IMediaDeviceManager(const IMediaDeviceManager& other);
  IMediaDeviceManager& operator=(const IMediaDeviceManager& other);
  virtual ~IMediaDeviceManager();

  virtual int GetDeviceCount() = 0;
  virtual bool GetCurDeviceIndex(const char* channelId, int* index) = 0;
  virtual bool SetCurDevice(const char* channelId, int index) = 0;
  virtual int GetDevice(int index, char* name, char* id) = 0;
};
