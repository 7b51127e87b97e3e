// The signal client reaching the manager by a relative path: the compiler finds the manager's file
// from this folder, so the check must refuse it as it refuses "manager/core/base.h".
#include "../manager/core/base.h"
