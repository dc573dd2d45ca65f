// The development-environment flag: 0 at start-up, set to 1 once a request
// names the development TAM identifier; it selects test key material.
#include "platform/dev.h"

namespace {
uint32_t g_env = 0;
}

void ec_set_env(uint64_t value) { g_env = static_cast<uint32_t>(value); }
uint32_t ec_get_env(void) { return g_env; }
