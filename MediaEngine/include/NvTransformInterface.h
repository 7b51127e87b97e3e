#pragma once
// A frame-transform object, made by RtcCreateNvTransform and freed by RtcDestoryNvTransform.
#include "strova_export.h"

namespace quvix {

class STROVA_API NvTransformInterface {
 public:
  NvTransformInterface();
  NvTransformInterface(const NvTransformInterface& other);
  NvTransformInterface& operator=(const NvTransformInterface& other);
  virtual ~NvTransformInterface();

  virtual int Open() = 0;  // 0 when the transform was acquired
  virtual void Close() = 0;
  virtual int Process1() = 0;  // 1 when a transform is open, else -1
  virtual int Process2() = 0;
  virtual int Process3() = 0;
};

}  // namespace quvix
