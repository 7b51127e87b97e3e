#pragma once
// The engine's chooser of playout devices. Device names and ids are written into caller buffers of
// at least 256 bytes (longer texts are cut). The engine owns the object; it lives until the engine is
// destroyed.
#include "strova_export.h"

class STROVA_API IMediaPlayoutManager {
 public:
  IMediaPlayoutManager();
  IMediaPlayoutManager(const IMediaPlayoutManager& other);
  IMediaPlayoutManager& operator=(const IMediaPlayoutManager& other);
  virtual ~IMediaPlayoutManager();

  virtual int Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual int GetDeviceCount() = 0;
  virtual bool GetCurDeviceIndex(int* index) = 0;
  virtual bool SetCurDevice(int index) = 0;
  virtual bool SetCurDeviceName(const char* name) = 0;
  virtual bool GetDevice(int index, char* name, char* id) = 0;
};
