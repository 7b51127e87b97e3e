#pragma once
// The engine's chooser of microphones: lists them and hands a choice by list position (as the
// device's own index) or by name to the engine.
#include "IMediaMicManager.h"
#include "devices/AudioDeviceManager.h"

namespace strova {

class MediaEngine;

class AudInputManager : public AudioDeviceManager<IMediaMicManager> {
 public:
  explicit AudInputManager(MediaEngine* engine);
};

}  // namespace strova
