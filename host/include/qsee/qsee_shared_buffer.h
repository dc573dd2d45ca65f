// Shared-buffer calls of the TEE: the command buffer is registered with the
// TA, prepared for reading on either side and deregistered again. The host
// keeps real bookkeeping of registered regions; each call returns 0 on
// success and a non-zero code otherwise (or the code set in host/faults.h).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
int qsee_register_shared_buffer(void *addr, uint32_t len);
int qsee_prepare_shared_buf_for_secure_read(void *addr, uint32_t len);
int qsee_prepare_shared_buf_for_nosecure_read(void *addr, uint32_t len);
int qsee_deregister_shared_buffer(void *addr);
}

// Result codes of the host's shared-buffer calls.
enum {
  QSEE_SHBUF_OK = 0,
  QSEE_SHBUF_EINVAL = -1,        // zero address or length
  QSEE_SHBUF_EBUSY = -2,         // region overlaps a registered one
  QSEE_SHBUF_ENOTREG = -3,       // region not (wholly) inside a registered one
};

// Host side, for the runtime and tests.
size_t host_shared_buffer_count(void);             // regions registered now
uint32_t host_shared_buffer_last_register_len(void);
unsigned long host_shared_buffer_register_calls(void);
void host_shared_buffer_reset(void);                // forgets every region
