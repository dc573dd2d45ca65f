// Host side of the platform log, for the runtime and tests: the mask in
// force, echo to standard error, the line count and closing the file.
#pragma once

#include <cstdint>

uint32_t host_log_mask(void);
void host_log_set_echo(bool on);
// Number of lines written since the process started (tests: count new lines).
unsigned long host_log_line_count(void);
// While the log is held its lines are buffered, not flushed one by one;
// releasing it flushes them (the runtime holds it for each command, so the
// file has every line of a command when its answer is handed back).
void host_log_hold(void);
void host_log_release(void);
// Closes the log file (done by host_device_close; the next line reopens it).
void host_log_close(void);
// Cap of qsee.log in bytes: a line that would take it beyond turns it into
// qsee.log.1 (replacing the one before). 0 goes back to QSEE_LOG_MAX_BYTES
// from the environment, or 64 MiB without it.
void host_log_set_max_bytes(uint64_t bytes);
