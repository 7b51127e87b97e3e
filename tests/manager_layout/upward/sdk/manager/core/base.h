#pragma once
// The manager includes the adapters and the bottom folder: allowed.
#include "base/config.h"
#include "remote/adapter.h"
