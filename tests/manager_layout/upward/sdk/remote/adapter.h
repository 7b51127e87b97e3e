#pragma once
// An adapter that takes the manager's base class for a record: refused, the manager is above it.
#include "base/config.h"
#include "manager/core/base.h"
