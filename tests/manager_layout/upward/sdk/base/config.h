#pragma once
// The bottom folder reaching into common: refused, the two bottom folders include no other folder.
#include "common/helper.h"
