// Platform allocator wrappers (tz_malloc and friends over qsee_malloc, each
// block zeroed when it is released) and the
// four allocator slots with their mode, through which the JOSE payload
// buffers are taken so that they land in the buffer heap when one is installed.
#include "platform/tz_mem.h"

#include <cstring>

#include "platform/raii.h"
#include "qsee/qsee_heap.h"

namespace {
// Every platform block carries its size in front, so that tz_free can zero
// the whole block before it goes back: freed memory never keeps the TA's
// data. 16 bytes keep the data as aligned as the platform's.
struct alignas(16) tz_block {
  size_t size;
  size_t reserved;
};

void *platform_block(size_t n) {
  if (n > SIZE_MAX - sizeof(tz_block)) return nullptr;
  auto *b = static_cast<tz_block *>(qsee_malloc(sizeof(tz_block) + n));
  if (!b) return nullptr;
  b->size = n;
  b->reserved = 0;
  return b + 1;
}
static_assert(sizeof(tz_block) == TZ_BLOCK_OVERHEAD, "the block header is what the header says");
}  // namespace

void *tz_malloc(size_t n) { return platform_block(n); }

void *tz_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t n = count * size;
  void *p = platform_block(n);
  if (p) std::memset(p, 0, n);
  return p;
}

// Deliberately neither copies nor releases the old block: callers that resize
// through mem_realloc in mode 0 copy the old content and free it themselves.
void *tz_realloc(void *block, size_t n) {
  (void)block;
  return platform_block(n);
}

void tz_free(void *block) {
  if (!block) return;
  tz_block *b = static_cast<tz_block *>(block) - 1;
  secure_zero(b, sizeof(tz_block) + b->size);
  qsee_free(b);
}

size_t tz_block_size(const void *block) {
  return block ? (static_cast<const tz_block *>(block) - 1)->size : 0;
}

namespace {
mem_malloc_fn g_malloc = tz_malloc;
mem_calloc_fn g_calloc = tz_calloc;
mem_realloc_fn g_realloc = tz_realloc;
mem_free_fn g_free = tz_free;
int32_t g_alloc_mode = 0;
}  // namespace

void mem_set_malloc_func(mem_malloc_fn f) { g_malloc = f; }
void mem_set_calloc_func(mem_calloc_fn f) { g_calloc = f; }
void mem_set_realloc_func(mem_realloc_fn f) { g_realloc = f; }
void mem_set_free_func(mem_free_fn f) { g_free = f; }
void mem_set_alloc_mode(int32_t mode) { g_alloc_mode = mode; }
int32_t mem_get_alloc_mode(void) { return g_alloc_mode; }

void *mem_malloc(size_t n) { return g_malloc(n); }
void *mem_calloc(size_t count, size_t size) { return g_calloc(count, size); }
void *mem_realloc(void *block, size_t n) { return g_realloc(block, n); }
void mem_free(void *block) { g_free(block); }

void mem_use_platform_allocator(void) {
  mem_set_malloc_func(tz_malloc);
  mem_set_calloc_func(tz_calloc);
  mem_set_realloc_func(tz_realloc);
  mem_set_free_func(tz_free);
  mem_set_alloc_mode(0);
}
