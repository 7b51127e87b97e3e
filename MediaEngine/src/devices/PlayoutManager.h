#pragma once
// The engine's chooser of playout devices: lists them and hands a choice by list position (as the
// device's own index) or by name to the engine.
#include "IMediaPlayoutManager.h"
#include "devices/AudioDeviceManager.h"

namespace strova {

class MediaEngine;

class PlayoutManager : public AudioDeviceManager<IMediaPlayoutManager> {
 public:
  explicit PlayoutManager(MediaEngine* engine);
};

}  // namespace strova
