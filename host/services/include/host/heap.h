// Host side of the platform heap, for the runtime, tests and benchmarks:
// the limit on the bytes live at once and the figures kept about them.
#pragma once
#include <cstddef>

// Limit: bytes live at once (default 4 MiB). host_heap_reset_peak sets the
// peak back to the live figure.
void host_heap_set_limit(size_t bytes);
size_t host_heap_limit(void);
size_t host_heap_live_bytes(void);
size_t host_heap_peak_bytes(void);
size_t host_heap_live_blocks(void);
void host_heap_reset_peak(void);
