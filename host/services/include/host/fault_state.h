// The switches behind faults.h, read by the host services that honour them.
#pragma once
#include <cstdint>

namespace host_fault {
extern long alloc_fail_at;        // countdown to the failing TA allocation; 0 off
extern int shared_register_rc;
extern int shared_secure_read_rc;
extern int shared_nosecure_read_rc;
extern int shared_deregister_rc;
extern long write_budget;         // bytes write() may still write; -1 unlimited
extern bool clock_fail;
extern bool serial_fail;
extern bool root_sign_fail;
// Called by the file services before each call that changes a file: counts
// it, traces it, and ends the process when it is the one to crash at.
// from: for a rename, the name it renames (beneath the device).
void file_op(const char *op, const char *path, const char *from = nullptr);
extern uint64_t fixed_random;    // seed of the fixed random stream; 0 off
}  // namespace host_fault
