// Host side of the shared-buffer calls: the result codes they return and
// the bookkeeping the runtime and tests read.
#pragma once
#include <cstddef>
#include <cstdint>

// Result codes of the host's shared-buffer calls.
enum {
  QSEE_SHBUF_OK = 0,
  QSEE_SHBUF_EINVAL = -1,        // zero address or length
  QSEE_SHBUF_EBUSY = -2,         // region overlaps a registered one
  QSEE_SHBUF_ENOTREG = -3,       // region not (wholly) inside a registered one
};

// Bookkeeping, for the runtime and tests.
size_t host_shared_buffer_count(void);             // regions registered now
uint32_t host_shared_buffer_last_register_len(void);
unsigned long host_shared_buffer_register_calls(void);
void host_shared_buffer_reset(void);                // forgets every region
