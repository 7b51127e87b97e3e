// One mode reaching the other through its parent folder: refused.
#include "mode.h"
#include "../server/mode.h"
