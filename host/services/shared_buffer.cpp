// Shared-buffer bookkeeping: the regions of normal-world memory the TA has
// registered. Registering needs a non-zero address and length and a region
// that overlaps no registered one; preparing needs a region inside a
// registered one; deregistering needs the address a region was registered at.
#include "qsee/qsee_shared_buffer.h"

#include <map>

#include "host/fault_state.h"
#include "host/shared_buffer.h"
#include "host/ta_context.h"

namespace {
// Keeps an ordered map from start address to length and answers the register, prepare and
// deregister calls from it. Each of those calls first returns its injected fault code when one is
// set, before it looks at its arguments or the map. Registered regions never overlap, so looking
// at the nearest neighbour in address order is enough to decide a call. Preparing only checks a
// range and changes nothing here.
std::map<uintptr_t, uint32_t> g_regions;  // start address -> length
uint32_t g_last_len = 0;
unsigned long g_register_calls = 0;

bool inside_registered(uintptr_t a, uint32_t len) {
  // The last region starting at or before a is the only one that can hold it. With a region at
  // 0x1000 of length 0x100, a = 0x1080 passes with len 0x80 (end 0x1100) and fails with 0x81.
  auto it = g_regions.upper_bound(a);
  if (it == g_regions.begin()) return false;
  --it;
  uint64_t end = static_cast<uint64_t>(it->first) + it->second;
  return a >= it->first && static_cast<uint64_t>(a) + len <= end;
}

int prepare(void *addr, uint32_t len) {
  if (!addr || len == 0) return QSEE_SHBUF_EINVAL;
  if (!inside_registered(reinterpret_cast<uintptr_t>(addr), len)) return QSEE_SHBUF_ENOTREG;
  return QSEE_SHBUF_OK;
}
}  // namespace

extern "C" int qsee_register_shared_buffer(void *addr, uint32_t len) {
  HOST_SERVICE;
  // Counted before the checks, so refused calls show in the accessors too.
  ++g_register_calls;
  g_last_len = len;
  if (host_fault::shared_register_rc) return host_fault::shared_register_rc;
  if (!addr || len == 0) return QSEE_SHBUF_EINVAL;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uint64_t end = static_cast<uint64_t>(a) + len;
  auto next = g_regions.lower_bound(a);
  // Regions are half-open: a neighbour starting exactly at end is no overlap, but one starting at
  // a itself is.
  if (next != g_regions.end() && next->first < end) return QSEE_SHBUF_EBUSY;
  if (next != g_regions.begin()) {
    auto prev = std::prev(next);
    if (static_cast<uint64_t>(prev->first) + prev->second > a) return QSEE_SHBUF_EBUSY;
  }
  g_regions[a] = len;
  return QSEE_SHBUF_OK;
}

extern "C" int qsee_prepare_shared_buf_for_secure_read(void *addr, uint32_t len) {
  HOST_SERVICE;
  if (host_fault::shared_secure_read_rc) return host_fault::shared_secure_read_rc;
  return prepare(addr, len);
}

extern "C" int qsee_prepare_shared_buf_for_nosecure_read(void *addr, uint32_t len) {
  HOST_SERVICE;
  if (host_fault::shared_nosecure_read_rc) return host_fault::shared_nosecure_read_rc;
  return prepare(addr, len);
}

extern "C" int qsee_deregister_shared_buffer(void *addr) {
  HOST_SERVICE;
  if (host_fault::shared_deregister_rc) return host_fault::shared_deregister_rc;
  if (!addr) return QSEE_SHBUF_EINVAL;
  auto it = g_regions.find(reinterpret_cast<uintptr_t>(addr));
  if (it == g_regions.end()) return QSEE_SHBUF_ENOTREG;
  g_regions.erase(it);
  return QSEE_SHBUF_OK;
}

size_t host_shared_buffer_count(void) { return g_regions.size(); }
uint32_t host_shared_buffer_last_register_len(void) { return g_last_len; }
unsigned long host_shared_buffer_register_calls(void) { return g_register_calls; }
// The call count and last length survive a reset.
void host_shared_buffer_reset(void) { g_regions.clear(); }
