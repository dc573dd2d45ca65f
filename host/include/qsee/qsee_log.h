// Platform log of the TEE: qsee_log_set_mask / qsee_log. On the host every
// text logged at an enabled priority becomes one line of <device>/qsee.log.
// A priority is enabled when it shares a bit with the mask (the TA sets 0x19,
// and logs at priority 8). Echo to stderr: host_log_set_echo(true) or the
// environment variable QSEE_LOG_STDERR=1.
#pragma once
#include <cstdint>

extern "C" {
void qsee_log_set_mask(uint32_t mask);
void qsee_log(uint32_t priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
}

uint32_t host_log_mask(void);
void host_log_set_echo(bool on);
// Number of lines written since the process started (tests: count new lines).
unsigned long host_log_line_count(void);
// Closes the log file (done by host_device_close; the next line reopens it).
void host_log_close(void);
