// The platform-services layer: everything the rest of the TA uses of the TEE.
#pragma once
#include "platform/tz_mem.h"
#include "platform/tz_log.h"
#include "platform/tz_crypto.h"
#include "platform/sfs.h"
#include "platform/fts.h"
#include "platform/tm.h"
#include "platform/dev.h"
#include "platform/builtin.h"
#include "platform/raii.h"
