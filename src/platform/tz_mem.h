// Memory: the platform allocator wrappers, the four allocator slots with their
// mode, and the buffer heap that lives in a command buffer's heap region.
#pragma once
#include <cstddef>
#include <cstdint>

typedef void *(*mem_malloc_fn)(size_t n);
typedef void *(*mem_calloc_fn)(size_t count, size_t size);
typedef void *(*mem_realloc_fn)(void *block, size_t n);
typedef void (*mem_free_fn)(void *block);

// Platform wrappers (qsee_malloc / qsee_free). tz_free zeroes the whole block
// before releasing it.
void *tz_malloc(size_t n);
void *tz_calloc(size_t count, size_t size);   // null when count * size overflows
void *tz_realloc(void *block, size_t n);      // fresh block; the old one is neither copied nor freed
void tz_free(void *block);
// Platform-heap bytes a block costs beyond its size (the size kept in front).
constexpr size_t TZ_BLOCK_OVERHEAD = 16;
// The byte count a tz_malloc / tz_calloc / tz_realloc block was asked for.
size_t tz_block_size(const void *block);

// Allocator slots and mode (0: platform wrappers, 1: buffer heap).
void mem_set_malloc_func(mem_malloc_fn f);
void mem_set_calloc_func(mem_calloc_fn f);
void mem_set_realloc_func(mem_realloc_fn f);
void mem_set_free_func(mem_free_fn f);
void mem_set_alloc_mode(int32_t mode);
int32_t mem_get_alloc_mode(void);
// Calls through the current slot values.
void *mem_malloc(size_t n);
void *mem_calloc(size_t count, size_t size);
void *mem_realloc(void *block, size_t n);
void mem_free(void *block);
// Restores the platform wrappers into the slots and sets mode 0.
void mem_use_platform_allocator(void);

// Buffer heap.
void heap_init(void *start, size_t size);
void *heap_malloc(size_t n);
void *heap_calloc(size_t count, size_t size);  // null when count * size overflows
void *heap_realloc(void *block, size_t n);
void heap_free(void *block);
int heap_test(void);
// Figures of the buffer heap since its last heap_init: the highest break
// (bytes of the region used, headers included) and the bytes in use now.
size_t heap_peak_bytes(void);
size_t heap_used_bytes(void);
