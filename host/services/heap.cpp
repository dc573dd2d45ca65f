// The platform heap behind qsee_malloc / qsee_free: libc blocks with a small
// header recording their size, so that the bytes live at once can be held to
// the TA's declared heap size and the peak can be reported.
#include "qsee/qsee_heap.h"

#include <cstdint>
#include <cstdlib>

#include "host/fault_state.h"
#include "host/heap.h"

namespace {
constexpr size_t kDefaultLimit = 4u * 1024u * 1024u;
// Header kept in front of every block; 16 bytes keep the data maximally aligned.
struct alignas(16) block_header {
  size_t size;
  size_t magic;
};
constexpr size_t kMagic = 0x71736565686561ull;  // "qseehea"

size_t g_limit = kDefaultLimit;
size_t g_live = 0;
size_t g_peak = 0;
size_t g_blocks = 0;
}  // namespace

extern "C" void *qsee_malloc(size_t n) {
  if (host_fault::alloc_fail_at > 0 && --host_fault::alloc_fail_at == 0) return nullptr;
  if (n > g_limit || g_live > g_limit - n) return nullptr;
  void *raw = std::malloc(sizeof(block_header) + n);
  if (!raw) return nullptr;
  block_header *h = static_cast<block_header *>(raw);
  h->size = n;
  h->magic = kMagic;
  g_live += n;
  ++g_blocks;
  if (g_live > g_peak) g_peak = g_live;
  return h + 1;
}

extern "C" void qsee_free(void *block) {
  if (!block) return;
  block_header *h = static_cast<block_header *>(block) - 1;
  if (h->magic != kMagic) std::abort();  // not ours, or released twice
  h->magic = 0;
  g_live -= h->size;
  --g_blocks;
  std::free(h);
}

void host_heap_set_limit(size_t bytes) { g_limit = bytes; }
size_t host_heap_limit(void) { return g_limit; }
size_t host_heap_live_bytes(void) { return g_live; }
size_t host_heap_peak_bytes(void) { return g_peak; }
size_t host_heap_live_blocks(void) { return g_blocks; }
void host_heap_reset_peak(void) { g_peak = g_live; }
