// Platform service objects: the serial-number service and the root-signing
// service. Opening a service yields an invocation entry and a context; an
// invocation passes an operation number, buffer descriptors and a packed count
// (low four bits: input buffers, next four bits: output buffers; inputs come
// first). The service may lower an output buffer's size to what it produced.
#pragma once
#include <cstdint>

#define QSEE_SERVICE_SERIAL 12u            // singleton
#define QSEE_SERVICE_ROOT_SIGN 0x45726F6Cu
#define QSEE_OP_SERIAL_GET 1u              // one output: 8 bytes, the serial (uint64)
#define QSEE_OP_ROOT_SIGN 0u               // input: digest; output: r || s (64 bytes)
#define QSEE_OP_ROOT_VERIFY 1u             // not offered by the host
#define QSEE_OP_RELEASE 65535u
#define QSEE_COUNTS(in, out) (((out) << 4) | (in))

struct qsee_service_buf {
  void *addr;
  uint32_t size;
};

// 0 on success, 1 for a refused or malformed invocation.
typedef int (*qsee_invoke_fn)(void *ctx, uint32_t op, qsee_service_buf *bufs, uint32_t counts);

struct qsee_service_obj {
  qsee_invoke_fn invoke;
  void *ctx;
};

// Opens a service; 0 and the object filled, or a non-zero code (the object
// then has no invocation entry). Release with operation QSEE_OP_RELEASE.
int qsee_open(uint32_t id, qsee_service_obj *out);
// The process-wide object of a singleton service, or null when it cannot be had.
qsee_service_obj *qsee_open_singleton(uint32_t id);
