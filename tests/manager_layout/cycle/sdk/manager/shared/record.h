#pragma once
// A shared record that includes a folder above it: refused as well.
#include "manager/core/base.h"
