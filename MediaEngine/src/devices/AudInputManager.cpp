/*
 * Sets up the shared chooser for recording devices, with hooks that pass a chosen index or name to
 * the engine. The hooks keep the raw engine pointer, so a non-null engine must outlive their use.
 */
#include "devices/AudInputManager.h"

#include "engine/MediaEngine.h"

namespace strova {

AudInputManager::AudInputManager(MediaEngine* engine)
    : AudioDeviceManager({"AudInputManager", "m_audioDevice", true, true,
                          [engine](int deviceIndex) {
                            if (engine != nullptr) engine->setAudioRecoderIndex(deviceIndex);
                          },
                          [engine](const std::string& name) {
                            if (engine != nullptr) engine->setAudioRecoderName(name);
                          }}) {}

}  // namespace strova
