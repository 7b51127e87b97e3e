/*
 * Sets up the shared chooser for playout devices, with hooks that pass a chosen index or name to
 * the engine. With a null engine the choice is still recorded but goes no further.
 */
#include "devices/PlayoutManager.h"

#include "engine/MediaEngine.h"

namespace strova {

PlayoutManager::PlayoutManager(MediaEngine* engine)
    : AudioDeviceManager({"PlayoutManager", "m_playOutDevice", false, false,
                          [engine](int deviceIndex) {
                            if (engine != nullptr) engine->setAudioPlayOutIndex(deviceIndex);
                          },
                          [engine](const std::string& name) {
                            if (engine != nullptr) engine->setAudioPlayOutName(name);
                          }}) {}

}  // namespace strova
