#pragma once
// The frame-transform object. It never acquires an underlying transform in this build, so
// Open fails and the working operations report that nothing is open.
#include "NvTransformInterface.h"

namespace strova {

class NvTransform : public quvix::NvTransformInterface {
 public:
  int Open() override;
  void Close() override;
  int Process1() override;
  int Process2() override;
  int Process3() override;

 private:
  void* m_handle = nullptr;
};

}  // namespace strova
