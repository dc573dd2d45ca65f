// Fault injection for tests, in the spirit of a fault-injecting Env: each
// switch makes one platform service fail on demand. Production use of
// quorlan-host never turns any on. host_faults_reset() turns all off.
#pragma once
#include <cstdint>

void host_faults_reset(void);
// Heap: the Nth allocation of the TA from now fails (1 = the next one); 0
// turns it off. Every qsee_malloc counts, and in the normal build so does
// each block the process allocator takes from a command's buffer heap for
// the JOSE library, so that every allocation the TA makes is reached.
void host_fault_alloc_fail_at(long nth);
// Shared buffers: make register / secure-read prepare / non-secure-read
// prepare / deregister return this non-zero code (0 turns it off).
void host_fault_shared_buf(int register_rc, int secure_read_rc, int nosecure_read_rc, int deregister_rc);
// Files: after K more bytes written through write() every write stops short
// (and fails); -1 turns it off.
void host_fault_write_budget(long bytes);
// Clock: time_getsystime fails while on.
void host_fault_clock(bool fail);
// Randomness: while seed is not 0 every random byte the host gives (the
// platform's random service, and OpenSSL's generator behind key generation,
// padding and the file store's IVs) comes from a fixed stream of that seed,
// which starts afresh at each call. Two runs of one command then write the
// same bytes. 0 gives the system's generators back.
void host_fault_fixed_random(uint64_t seed);
// Services: opening the serial-number / root-signing service fails while on.
void host_fault_services(bool serial_fail, bool root_sign_fail);

// Crashes. The file services count every call that changes a file of the
// device (fs and sfs): an open that creates or truncates, a write, an fsync,
// a rename, the directory sync after it, an unlink. The Kth such call from now
// (1 = the next) ends the process at once, before it is made: _exit with
// HOST_CRASH_EXIT_STATUS, no destructors, no buffers flushed. 0 turns it off.
constexpr int HOST_CRASH_EXIT_STATUS = 86;
void host_fault_crash_at(long k);
// The count of such calls since host_fault_count_file_ops(fd) was last
// called; fd >= 0 also receives one line per call: "N OP PATH" (PATH
// beneath the device, "fs/..." or "sfs/...").
void host_fault_count_file_ops(int trace_fd);
// With a crash armed: the crash is a power cut as well. Just before the
// process ends, every file's data written since its last fsync goes back to
// what it was then, and every name a directory gained, lost or had replaced
// since its last directory sync is put back (the latest first): the page
// cache's content that a power cut would lose is lost.
void host_fault_power_cut(bool on);
// Called by quorlan-host once an answer has left: with a power cut armed at
// one past the last call made, the power goes now (what the answer reports
// must then be on disk).
void host_fault_answered(void);
long host_fault_file_ops(void);
