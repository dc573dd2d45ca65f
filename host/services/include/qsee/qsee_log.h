// Platform log of the TEE: qsee_log_set_mask / qsee_log. On the host every
// text logged at an enabled priority becomes one line of <device>/qsee.log.
// A priority is enabled when it shares a bit with the mask (the TA sets 0x19,
// and logs at priority 8). Echo to stderr: host_log_set_echo(true) (host/log.h)
// or the environment variable QSEE_LOG_STDERR=1.
#pragma once
#include <cstdint>

extern "C" {
void qsee_log_set_mask(uint32_t mask);
void qsee_log(uint32_t priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
}
