// The process allocator of the host: malloc, calloc, realloc, free and the
// aligned forms, defined here so that they take the place of glibc's for the
// whole process (the JOSE, JSON and X.509 libraries and the C++ library
// included). Outside the TA they are glibc's own. While the TA runs
// (host/ta_context.h) every allocation is the TA's: the JOSE library's own
// calls go through the TA's allocator slots when the command carries a heap
// region (its payload, base64 and I/O buffers then land in the buffer heap),
// all others go to the TA's platform allocator (tz_malloc), so that they
// count against the TA's heap and are zeroed when released. A release finds
// the heap of a block by its address: the command's heap region, the table
// of platform blocks handed out here, or else glibc.
//
// Not built into the sanitizer build: the sanitizer's allocator must see
// every block there.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "host/fault_state.h"
#include "host/heap.h"
#include "host/raw_alloc.h"
#include "host/ta_context.h"
#include "platform/tz_mem.h"

namespace {

// -- platform blocks handed out here: address -> the tz_malloc block behind it
// (the same address, but for aligned requests). Open addressing with linear
// probing; the slots live in glibc's heap. Every thread's release looks a
// block up here (the TA runs on one thread, the HTTP server has others), so
// the table has a lock of its own.
struct Slot {
  uintptr_t key;   // 0: empty
  uintptr_t base;
  size_t crypto;   // bytes asked for by OpenSSL or the JOSE library itself; 0 for others
};
Slot *g_slots = nullptr;
size_t g_cap = 0;  // power of two
size_t g_count = 0;
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

struct TableLock {
  TableLock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TableLock() { g_lock.clear(std::memory_order_release); }
};

size_t slot_of(uintptr_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return static_cast<size_t>(k) & (g_cap - 1);
}

bool table_grow() {
  size_t cap = g_cap ? g_cap * 2 : 4096;
  auto *slots = static_cast<Slot *>(host_raw_calloc(cap, sizeof(Slot)));
  if (!slots) return false;
  Slot *old = g_slots;
  size_t old_cap = g_cap;
  g_slots = slots;
  g_cap = cap;
  for (size_t i = 0; i < old_cap; ++i) {
    if (!old[i].key) continue;
    size_t j = slot_of(old[i].key);
    while (g_slots[j].key) j = (j + 1) & (g_cap - 1);
    g_slots[j] = old[i];
  }
  host_raw_free(old);
  return true;
}

bool table_insert(const void *p, void *base, size_t crypto) {
  if ((g_count + 1) * 2 > g_cap && !table_grow()) return false;
  uintptr_t k = reinterpret_cast<uintptr_t>(p);
  size_t j = slot_of(k);
  while (g_slots[j].key) j = (j + 1) & (g_cap - 1);
  g_slots[j] = Slot{k, reinterpret_cast<uintptr_t>(base), crypto};
  ++g_count;
  return true;
}

long table_find(const void *p) {
  if (!g_count) return -1;
  uintptr_t k = reinterpret_cast<uintptr_t>(p);
  for (size_t j = slot_of(k);; j = (j + 1) & (g_cap - 1)) {
    if (!g_slots[j].key) return -1;
    if (g_slots[j].key == k) return static_cast<long>(j);
  }
}

// Removes slot i, moving back the entries of its probe run behind it.
void table_remove(size_t i) {
  size_t hole = i;
  for (size_t j = (i + 1) & (g_cap - 1); g_slots[j].key; j = (j + 1) & (g_cap - 1)) {
    size_t home = slot_of(g_slots[j].key);
    // Entry j may fill the hole when its home does not lie in (hole, j].
    bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      g_slots[hole] = g_slots[j];
      hole = j;
    }
  }
  g_slots[hole] = Slot{0, 0, 0};
  --g_count;
}

// -- the JOSE library's and OpenSSL's code, by address
struct Range {
  uintptr_t lo, hi;
};
struct Library {
  const char *name;  // part of the file name
  Range ranges[8];
  int count = -1;    // -1: not looked up yet
};
Library g_jose{"/libjose.so", {}, -1};
Library g_crypto{"/libcrypto.so", {}, -1};

int find_library(struct dl_phdr_info *info, size_t, void *data) {
  auto *lib = static_cast<Library *>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, lib->name)) return 0;
  for (int i = 0; i < info->dlpi_phnum && lib->count < 8; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    lib->ranges[lib->count++] = Range{lo, lo + ph.p_memsz};
  }
  return 1;
}

bool from(Library *lib, const void *caller) {
  if (lib->count < 0) {
    lib->count = 0;
    dl_iterate_phdr(find_library, lib);
  }
  uintptr_t a = reinterpret_cast<uintptr_t>(caller);
  for (int i = 0; i < lib->count; ++i)
    if (a >= lib->ranges[i].lo && a < lib->ranges[i].hi) return true;
  return false;
}

bool from_jose(const void *caller) { return from(&g_jose, caller); }
// Made by one of the libraries for itself (OpenSSL's own allocations go
// through CRYPTO_malloc, inside the library).
bool from_crypto(const void *caller) { return from(&g_crypto, caller) || from(&g_jose, caller); }

// Books a block; takes (and returns) the base of a booked block when p is one.
bool booked(const void *p, void *base, size_t crypto = 0) {
  TableLock lock;
  if (!table_insert(p, base, crypto)) return false;
  if (crypto) host_note_library_bytes(static_cast<long>(crypto));
  return true;
}

bool take_booked(const void *p, void **base) {
  TableLock lock;
  long i = table_find(p);
  if (i < 0) return false;
  *base = reinterpret_cast<void *>(g_slots[i].base);
  if (g_slots[i].crypto) host_note_library_bytes(-static_cast<long>(g_slots[i].crypto));
  table_remove(static_cast<size_t>(i));
  return true;
}

bool find_booked(const void *p, void **base) {
  TableLock lock;
  long i = table_find(p);
  if (i < 0) return false;
  *base = reinterpret_cast<void *>(g_slots[i].base);
  return true;
}

// A buffer-heap block counts as one allocation of the TA for the fault
// switch (platform blocks are counted by qsee_malloc itself).
bool region_alloc_fails() { return host_fault::alloc_fail_at > 0 && --host_fault::alloc_fail_at == 0; }

// -- routing
thread_local bool t_inside = false;  // an allocation of ours is under way

bool routed() { return !t_inside && host_ta_allocates(); }

struct Inside {
  Inside() { t_inside = true; }
  ~Inside() { t_inside = false; }
};

// A platform block of the TA, booked in the table.
void *platform_alloc(size_t n, bool zero, const void *caller) {
  const size_t live = host_heap_live_bytes();
  void *p = zero ? tz_calloc(1, n) : tz_malloc(n);
  // What the block takes from the heap, its headers included.
  const size_t taken = host_heap_live_bytes() - live;
  if (p && !booked(p, p, from_crypto(caller) ? taken : 0)) {
    tz_free(p);
    return nullptr;
  }
  return p;
}

void *ta_alloc(size_t n, bool zero, const void *caller) {
  Inside in;
  if (n == 0) n = 1;  // a unique block, as glibc gives for 0 bytes
  if (host_buffer_heap_region_set() && from_jose(caller)) {
    if (region_alloc_fails()) return nullptr;
    void *p = zero ? mem_calloc(1, n) : mem_malloc(n);
    // The slots may hold the platform wrappers (a test's choice): book the
    // block then like any other platform block.
    if (p && !host_in_buffer_heap_region(p) && !booked(p, p)) {
      tz_free(p);
      return nullptr;
    }
    return p;
  }
  return platform_alloc(n, zero, caller);
}

void *ta_aligned(size_t align, size_t n, const void *caller) {
  Inside in;
  if (n == 0) n = 1;
  if (n > SIZE_MAX - align) return nullptr;
  const size_t live = host_heap_live_bytes();
  auto *raw = static_cast<uint8_t *>(tz_malloc(n + align));
  if (!raw) return nullptr;
  const size_t taken = host_heap_live_bytes() - live;
  auto a = (reinterpret_cast<uintptr_t>(raw) + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  void *p = reinterpret_cast<void *>(a);
  if (!booked(p, raw, from_crypto(caller) ? taken : 0)) {
    tz_free(raw);
    return nullptr;
  }
  return p;
}

void release(void *p) {
  if (!p) return;
  if (host_in_buffer_heap_region(p)) {
    heap_free(p);
    return;
  }
  void *base = nullptr;
  if (take_booked(p, &base)) {
    Inside in;
    tz_free(base);
    return;
  }
  __libc_free(p);
}

void *resize(void *p, size_t n, const void *caller) {
  if (!p) return routed() ? ta_alloc(n, false, caller) : __libc_malloc(n);
  if (host_in_buffer_heap_region(p)) {
    if (n == 0) {
      heap_free(p);
      return nullptr;
    }
    if (region_alloc_fails()) return nullptr;
    return heap_realloc(p, n);
  }
  void *found = nullptr;
  if (!find_booked(p, &found)) return __libc_realloc(p, n);
  if (n == 0) {
    release(p);
    return nullptr;
  }
  // A platform block stays on the platform heap: a new block, the content
  // copied, the old block released (and zeroed).
  auto *base = static_cast<uint8_t *>(found);
  size_t old = tz_block_size(base) - static_cast<size_t>(static_cast<uint8_t *>(p) - base);
  void *q;
  {
    Inside in;
    q = platform_alloc(n, false, caller);
  }
  if (!q) return nullptr;
  std::memcpy(q, p, old < n ? old : n);
  release(p);
  return q;
}

bool good_alignment(size_t align) { return align != 0 && (align & (align - 1)) == 0; }

void *aligned(size_t align, size_t n, const void *caller) {
  if (!routed()) return __libc_memalign(align, n);
  if (align <= 16) return ta_alloc(n, false, caller);
  return ta_aligned(align, n, caller);
}

}  // namespace

extern "C" {

void *malloc(size_t n) {
  if (!routed()) return __libc_malloc(n);
  return ta_alloc(n, false, __builtin_return_address(0));
}

void *calloc(size_t count, size_t size) {
  if (!routed()) return __libc_calloc(count, size);
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return ta_alloc(count * size, true, __builtin_return_address(0));
}

void *realloc(void *p, size_t n) { return resize(p, n, __builtin_return_address(0)); }

void *reallocarray(void *p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return resize(p, count * size, __builtin_return_address(0));
}

void free(void *p) { release(p); }

int posix_memalign(void **out, size_t align, size_t n) {
  if (!good_alignment(align) || align % sizeof(void *) != 0) return EINVAL;
  void *p = aligned(align, n, __builtin_return_address(0));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *aligned_alloc(size_t align, size_t n) {
  if (!good_alignment(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return aligned(align, n, __builtin_return_address(0));
}

void *memalign(size_t align, size_t n) {
  if (!good_alignment(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return aligned(align, n, __builtin_return_address(0));
}

void *valloc(size_t n) { return aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n, __builtin_return_address(0)); }

void *pvalloc(size_t n) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (n > SIZE_MAX - page) return nullptr;
  return aligned(page, (n + page - 1) & ~(page - 1), __builtin_return_address(0));
}

}  // extern "C"
