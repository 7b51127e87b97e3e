// The compiler finds this name in the adapter's own folder before the include paths: a file of the
// adapters, not the manager's, so it is no include of the manager.
#include "manager/core/base.h"
