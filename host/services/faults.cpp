// Fault injection switches (see host/faults.h); tests turn them on, the
// services that honour them read host/fault_state.h.
#include "host/faults.h"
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
}  // namespace host_fault

void host_faults_reset(void) {
  host_fault::alloc_fail_at = 0;
  host_fault_shared_buf(0, 0, 0, 0);
  host_fault::write_budget = -1;
  host_fault::clock_fail = false;
  host_fault::serial_fail = false;
  host_fault::root_sign_fail = false;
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
