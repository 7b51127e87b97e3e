// Special members of the exported interface classes: they set up the interface and nothing more.
#include "IMediaDesktopManager.h"
#include "IMediaDeviceManager.h"
#include "IMediaEngine.h"
#include "IMediaMicManager.h"
#include "IMediaPlayoutManager.h"
#include "IRecorderDataObserver.h"
#include "IVideoRecoder.h"
#include "NvTransformInterface.h"

// The copy constructor and the assignment ignore their argument: a copy starts from
// default-initialised state, and an assignment leaves its target as it was. A derived class must
// therefore copy its own data. The last line already ends in a semicolon, so uses need none.
#define STROVA_INTERFACE_SPECIAL_MEMBERS(Class)           \
  Class::Class() = default;                               \
  Class::Class(const Class&) {}                           \
  Class& Class::operator=(const Class&) { return *this; } \
  Class::~Class() = default;

STROVA_INTERFACE_SPECIAL_MEMBERS(IMediaDeviceManager)
STROVA_INTERFACE_SPECIAL_MEMBERS(IMediaDesktopManager)
STROVA_INTERFACE_SPECIAL_MEMBERS(IMediaMicManager)
STROVA_INTERFACE_SPECIAL_MEMBERS(IMediaPlayoutManager)

namespace quvix {
// The macro defines members through an unqualified class name, so it must be expanded inside that
// class's namespace.
STROVA_INTERFACE_SPECIAL_MEMBERS(IMediaEngine)
STROVA_INTERFACE_SPECIAL_MEMBERS(IVideoRecoder)
STROVA_INTERFACE_SPECIAL_MEMBERS(IRecorderDataObserver)
STROVA_INTERFACE_SPECIAL_MEMBERS(NvTransformInterface)
}  // namespace quvix
