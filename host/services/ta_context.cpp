// The TA and service depths behind host/ta_context.h. Thread-local, so that
// a thread the TA never runs on keeps libc's allocator.
#include "host/ta_context.h"

#include <atomic>

namespace {
// Tracks per thread how deep it is inside the TA and inside host services, and holds two
// process-wide values: a byte count and one heap region. Each enter needs its matching leave on
// the same thread.
thread_local int g_ta_depth = 0;
thread_local int g_service_depth = 0;
}  // namespace

void host_ta_enter(void) { ++g_ta_depth; }
void host_ta_leave(void) { --g_ta_depth; }
void host_service_enter(void) { ++g_service_depth; }
void host_service_leave(void) { --g_service_depth; }
// A service called by the TA (depths 1 and 1) gives false until it leaves.
bool host_ta_allocates(void) { return g_ta_depth > 0 && g_service_depth == 0; }

bool host_process_allocator_built(void) {
#ifdef QUORLAN_PROCESS_ALLOCATOR
  return true;
#else
  return false;
#endif
}

namespace {
std::atomic<size_t> g_crypto_bytes{0};
}  // namespace

size_t host_library_bytes(void) { return g_crypto_bytes.load(); }
// A negative delta works through unsigned wrap-around: 100 with -40 leaves 60.
void host_note_library_bytes(long delta) { g_crypto_bytes += static_cast<size_t>(delta); }

namespace {
const unsigned char *g_region = nullptr;
size_t g_region_len = 0;
}  // namespace

void host_set_buffer_heap_region(void *start, size_t len) {
  // A null start or zero length clears the region.
  g_region = start && len ? static_cast<const unsigned char *>(start) : nullptr;
  g_region_len = g_region ? len : 0;
}

bool host_buffer_heap_region_set(void) { return g_region != nullptr; }

bool host_in_buffer_heap_region(const void *p) {
  auto *q = static_cast<const unsigned char *>(p);
  return g_region && q >= g_region && q < g_region + g_region_len;
}
