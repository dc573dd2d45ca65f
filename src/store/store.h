// The trust-state storage layer.
#pragma once
#include "store/km.h"
#include "store/db.h"
