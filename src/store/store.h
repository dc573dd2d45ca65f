// The trust-state storage layer.
#pragma once
#include "store/anchor.h"
#include "store/km.h"
#include "store/db.h"
#include "store/ta_bin.h"
