// Stand-in for the two version getters until the engine core provides them: the media library's
// constant build text, and the peer-connection engine's version text handed through unchanged.
// Replaced by the engine core's own exports when it lands.
#include "rtc/peer_connection_interface.h"

#define STROVA_VERSION_EXPORT extern "C" __attribute__((visibility("default")))

STROVA_VERSION_EXPORT const char* GetStrovaVersion() { return "strova release2.4.0:db38728 2024/11/04-14:27:43"; }

STROVA_VERSION_EXPORT const char* GetNodrixVersion() { return rtc::PeerConnectionInterface::Version(); }
