#pragma once
// A base that reaches into a mode: the layout check must refuse this tree.
#include "manager/server/mode.h"
#include "manager/shared/record.h"
