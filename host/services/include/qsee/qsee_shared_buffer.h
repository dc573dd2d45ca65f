// Shared-buffer calls of the TEE: the command buffer is registered with the
// TA, prepared for reading on either side and deregistered again. The host
// keeps real bookkeeping of registered regions; each call returns 0 on
// success and a non-zero code otherwise (or the code set in host/faults.h).
#pragma once
#include <cstdint>

extern "C" {
int qsee_register_shared_buffer(void *addr, uint32_t len);
int qsee_prepare_shared_buf_for_secure_read(void *addr, uint32_t len);
int qsee_prepare_shared_buf_for_nosecure_read(void *addr, uint32_t len);
int qsee_deregister_shared_buffer(void *addr);
}
