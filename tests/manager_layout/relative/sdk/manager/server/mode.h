#pragma once
#include "manager/core/base.h"
