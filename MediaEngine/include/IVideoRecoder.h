#pragma once
// A stand-alone video recorder: raw frames in, encoded packets out to an IRecorderDataObserver.
#include <cstdint>

#include "IRecorderDataObserver.h"
#include "strova_export.h"

namespace quvix {

class STROVA_API IVideoRecoder {
 public:
  IVideoRecoder();
  IVideoRecoder(const IVideoRecoder& other);
  IVideoRecoder& operator=(const IVideoRecoder& other);
  virtual ~IVideoRecoder();

  virtual int Init(int format, int width, int height, int fps, int kbps, IRecorderDataObserver* observer) = 0;
  virtual void SendYUVBuffer(const uint8_t* data, int width, int height, int format, int64_t* time) = 0;
  virtual int StopRecord() = 0;
  virtual void RequestKeyFrame() = 0;
};

}  // namespace quvix
