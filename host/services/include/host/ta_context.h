// Whose memory an allocation is. While the TA runs (its start-up, a command,
// or a test's call into it), the process allocator hands every allocation to
// the TA's allocator, so that it counts against the TA's heap and is zeroed
// when freed. A platform service works for itself: while one runs, its
// allocations stay the host's. Host-only: the TA never sees this header.
#pragma once
#include <cstddef>

void host_ta_enter(void);
void host_ta_leave(void);
void host_service_enter(void);
void host_service_leave(void);
// True while the TA runs and no platform service is running for it.
bool host_ta_allocates(void);

// True when the process allocator is built in (not in the sanitizer build,
// whose own allocator must see every block).
bool host_process_allocator_built(void);

// The buffer heap region of the command being delivered (null, 0: none). The
// JOSE library's allocations go through the TA's allocator slots only while
// a region is set; a block is freed by the heap its address lies in.
void host_set_buffer_heap_region(void *start, size_t len);
bool host_buffer_heap_region_set(void);
bool host_in_buffer_heap_region(const void *p);

// Bytes of the TA's heap held by blocks that the JOSE library and OpenSSL
// (working for it) allocated for themselves inside the TA: OpenSSL's method
// caches and error queue, which outlive the call that made them, and what
// either library keeps when an allocation fails inside it. The process
// allocator keeps the figure; 0 in the sanitizer build.
size_t host_library_bytes(void);
void host_note_library_bytes(long delta);

struct host_ta_scope {
  host_ta_scope() { host_ta_enter(); }
  ~host_ta_scope() { host_ta_leave(); }
  host_ta_scope(const host_ta_scope &) = delete;
  host_ta_scope &operator=(const host_ta_scope &) = delete;
};

struct host_service_scope {
  host_service_scope() { host_service_enter(); }
  ~host_service_scope() { host_service_leave(); }
  host_service_scope(const host_service_scope &) = delete;
  host_service_scope &operator=(const host_service_scope &) = delete;
};
// Opens a service scope for the rest of the enclosing block.
#define HOST_SERVICE host_service_scope host_service_scope_here_
