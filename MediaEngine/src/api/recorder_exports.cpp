// The exported recorder factory and its destroyer.
#include <new>

#include "recorder/VideoRecoder.h"
#include "strova_api.h"

quvix::IVideoRecoder* RtcCreateVideoRecoder() { return new (std::nothrow) strova::VideoRecoder(); }

void RtcDestroyVideoRecoder(quvix::IVideoRecoder* recorder) { delete recorder; }
