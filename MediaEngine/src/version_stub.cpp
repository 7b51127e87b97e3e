// Stand-in for the two version getters until the engine core provides them: the media library's
// constant build text, and the peer-connection engine's version text.
// Replaced by the engine core's own exports when it lands.
#define STROVA_VERSION_EXPORT extern "C" __attribute__((visibility("default")))

STROVA_VERSION_EXPORT const char* GetStrovaVersion() { return "strova release2.4.0:db38728 2024/11/04-14:27:43"; }

STROVA_VERSION_EXPORT const char* GetNodrixVersion() { return "nodrix 1.0.0"; }
