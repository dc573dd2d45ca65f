// The host's own allocations beneath the process allocator: glibc's malloc
// itself when the process allocator is built in (so that the platform heap
// and the allocator's bookkeeping never re-enter it), libc's otherwise.
#pragma once
#include <cstddef>
#include <cstdlib>

#ifdef QUORLAN_PROCESS_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void __libc_free(void *p);
}
inline void *host_raw_malloc(size_t n) { return __libc_malloc(n); }
inline void *host_raw_calloc(size_t c, size_t s) { return __libc_calloc(c, s); }
inline void host_raw_free(void *p) { __libc_free(p); }
#else
inline void *host_raw_malloc(size_t n) { return std::malloc(n); }
inline void *host_raw_calloc(size_t c, size_t s) { return std::calloc(c, s); }
inline void host_raw_free(void *p) { std::free(p); }
#endif
