// Fault injection switches (see host/faults.h); tests turn them on, the
// services that honour them read host/fault_state.h.
#include "host/faults.h"

#include <unistd.h>

#include <cstdio>

#include "host/fault_state.h"

namespace host_fault {
long alloc_fail_at = 0;
int shared_register_rc = 0;
int shared_secure_read_rc = 0;
int shared_nosecure_read_rc = 0;
int shared_deregister_rc = 0;
long write_budget = -1;
bool clock_fail = false;
bool serial_fail = false;
bool root_sign_fail = false;
uint64_t fixed_random = 0;
}  // namespace host_fault

void host_faults_reset(void) {
  host_fault::alloc_fail_at = 0;
  host_fault_shared_buf(0, 0, 0, 0);
  host_fault::write_budget = -1;
  host_fault::clock_fail = false;
  host_fault::serial_fail = false;
  host_fault::root_sign_fail = false;
  host_fault_crash_at(0);
  host_fault_fixed_random(0);
}

void host_fault_alloc_fail_at(long nth) { host_fault::alloc_fail_at = nth; }

void host_fault_shared_buf(int register_rc, int secure_read_rc, int nosecure_read_rc, int deregister_rc) {
  host_fault::shared_register_rc = register_rc;
  host_fault::shared_secure_read_rc = secure_read_rc;
  host_fault::shared_nosecure_read_rc = nosecure_read_rc;
  host_fault::shared_deregister_rc = deregister_rc;
}

void host_fault_write_budget(long bytes) { host_fault::write_budget = bytes; }
void host_fault_clock(bool fail) { host_fault::clock_fail = fail; }
void host_fault_services(bool serial_fail, bool root_sign_fail) {
  host_fault::serial_fail = serial_fail;
  host_fault::root_sign_fail = root_sign_fail;
}

namespace {
long g_crash_at = 0;
long g_file_ops = 0;
int g_trace_fd = -1;

// Appends one line to the trace with plain write calls: nothing is buffered,
// so the lines written before a crash are all there.
void trace(long n, const char *op, const char *path, bool crash) {
  if (g_trace_fd < 0) return;
  char line[512];
  int len = std::snprintf(line, sizeof line, "%ld %s %s%s\n", n, op, path ? path : "", crash ? " crash" : "");
  if (len <= 0) return;
  if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
  for (int done = 0; done < len;) {
    ssize_t w = ::write(g_trace_fd, line + done, static_cast<size_t>(len - done));
    if (w <= 0) break;
    done += static_cast<int>(w);
  }
}
}  // namespace

void host_fault_crash_at(long k) { g_crash_at = k > 0 ? g_file_ops + k : 0; }

void host_fault_count_file_ops(int trace_fd) {
  g_file_ops = 0;
  g_trace_fd = trace_fd;
}

long host_fault_file_ops(void) { return g_file_ops; }

void host_fault::file_op(const char *op, const char *path) {
  const long n = ++g_file_ops;
  if (g_crash_at != 0 && n == g_crash_at) {
    trace(n, op, path, true);
    ::_exit(HOST_CRASH_EXIT_STATUS);
  }
  trace(n, op, path, false);
}
