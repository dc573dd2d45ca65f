// Platform heap of the TEE: qsee_malloc / qsee_free. The host enforces the
// TA's declared heap size on the bytes live at any moment, keeps the peak
// figure, and can be told to fail the Nth allocation (host/faults.h).
#pragma once
#include <cstddef>

extern "C" {
void *qsee_malloc(size_t n);
void qsee_free(void *block);
}
