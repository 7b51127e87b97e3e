#pragma once
// Receives the encoded packets of a video recorder; implemented by the application.
#include <cstdint>

#include "strova_export.h"

namespace quvix {

class STROVA_API IRecorderDataObserver {
 public:
  IRecorderDataObserver();
  IRecorderDataObserver(const IRecorderDataObserver& other);
  IRecorderDataObserver& operator=(const IRecorderDataObserver& other);
  virtual ~IRecorderDataObserver();

  // kind: 3 for a key frame, 4 for any other frame. The data is valid only during the call.
  virtual void OnRecordData(const uint8_t* data, int size, int kind, int64_t timestamp) = 0;
};

}  // namespace quvix
