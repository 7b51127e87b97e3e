// The service's deployment host names, fixed by the build configuration (see sdk/CMakeLists.txt).
#include "base/service_defaults.h"

#ifndef KELO_DEFAULT_SCHEDULING_HOST
// A definition given by the build wins over the one here, through the #ifndef. It must expand to a
// quoted string literal, since the functions below return it as a std::string.
#define KELO_DEFAULT_SCHEDULING_HOST "rtc.kelo-remote.example.com"
#endif
#ifndef KELO_BACKUP_SCHEDULING_URL
#define KELO_BACKUP_SCHEDULING_URL "https://rtc-backup.kelo-remote.example.com"
#endif
#ifndef KELO_NO_USER_SIGNATURE
#define KELO_NO_USER_SIGNATURE "NONE_SIG"
#endif
#ifndef KELO_DEFAULT_ACCESS_HOST_A
#define KELO_DEFAULT_ACCESS_HOST_A "mqtt-a.kelo-remote.example.com"
#endif
#ifndef KELO_DEFAULT_ACCESS_HOST_B
#define KELO_DEFAULT_ACCESS_HOST_B "mqtt-b.kelo-remote.example.com"
#endif

// Each call builds a new string from a literal, so these functions depend on no global object and
// can be called at any time, even while other files' static objects are still being constructed.
std::string DefaultSchedulingServerHost() { return KELO_DEFAULT_SCHEDULING_HOST; }
std::string BackupSchedulingServerUrl() { return KELO_BACKUP_SCHEDULING_URL; }
std::string NoUserSignature() { return KELO_NO_USER_SIGNATURE; }
std::string DefaultAccessServerHostA() { return KELO_DEFAULT_ACCESS_HOST_A; }
std::string DefaultAccessServerHostB() { return KELO_DEFAULT_ACCESS_HOST_B; }
