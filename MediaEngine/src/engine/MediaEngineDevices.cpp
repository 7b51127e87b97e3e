// The engine's four device managers, made with the engine and deleted with it.
#include "devices/AudInputManager.h"
#include "devices/DesktopManager.h"
#include "devices/PlayoutManager.h"
#include "devices/VideoDeviceManager.h"
#include "engine/MediaEngine.h"

namespace strova {

void MediaEngine::createDeviceManagers() {
  m_videoDeviceManager = std::make_unique<VideoDeviceManager>(this);
  m_desktopManager = std::make_unique<DesktopManager>(this);
  m_micManager = std::make_unique<AudInputManager>(this);
  m_playoutManager = std::make_unique<PlayoutManager>(this);
}

}  // namespace strova
