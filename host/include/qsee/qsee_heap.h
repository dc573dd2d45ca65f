// Platform heap of the TEE: qsee_malloc / qsee_free. The host enforces the
// TA's declared heap size on the bytes live at any moment, keeps the peak
// figure, and can be told to fail the Nth allocation (host/faults.h).
#pragma once
#include <cstddef>

extern "C" {
void *qsee_malloc(size_t n);
void qsee_free(void *block);
}

// Host side: limit (bytes live at once; default 4 MiB), figures for tests and
// benchmarks. host_heap_reset_peak sets the peak back to the live figure.
void host_heap_set_limit(size_t bytes);
size_t host_heap_limit(void);
size_t host_heap_live_bytes(void);
size_t host_heap_peak_bytes(void);
size_t host_heap_live_blocks(void);
void host_heap_reset_peak(void);
