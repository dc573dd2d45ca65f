// Freed-memory scan of the host's platform heap (host-only). While it is on,
// every new platform-heap block is filled with 0xA5 and every released block
// is checked: a block that the TA's allocator did not zero before releasing
// it is counted and its bytes are appended to the dump file, so that a test
// can search them for the TEE's secrets. host_scan_region checks a region
// that the TA has used as a whole (a command's buffer heap) the same way:
// runs of 12 or more non-zero bytes count and go to the dump; shorter runs
// are the heap's block headers.
#pragma once
#include <cstddef>
#include <cstdint>

struct host_scan_figures {
  uint64_t blocks = 0;           // platform-heap blocks checked on release
  uint64_t bytes = 0;            // their bytes
  uint64_t unzeroed_blocks = 0;  // released with non-zero bytes
  uint64_t unzeroed_bytes = 0;   // non-zero bytes in them
  uint64_t regions = 0;          // regions checked
  uint64_t region_bytes = 0;     // their bytes
  uint64_t region_unzeroed = 0;  // bytes in non-zero runs of 12 or more
};

// Starts a scan; dump_path (may be null: count only) is created or truncated,
// owner-only. 0, or -1 when the dump file cannot be made.
int host_heap_scan_start(const char *dump_path);
void host_heap_scan_stop(void);
bool host_heap_scan_on(void);
host_scan_figures host_heap_scan_figures(void);
// Writes the figures as one line "blocks=B bytes=N unzeroed_blocks=K
// unzeroed_bytes=M regions=R region_bytes=S region_unzeroed=U" to path.
int host_heap_scan_write_figures(const char *path);
void host_scan_region(const void *start, size_t len);
