// The fuzzing-only fast mode (see host/fuzzing.h).
#include "host/fuzzing.h"

namespace {
bool g_fast = false;
}

void host_fuzz_fast_mode(bool on) { g_fast = on; }
bool host_fuzz_fast(void) { return g_fast; }
