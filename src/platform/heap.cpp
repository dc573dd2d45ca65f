// The buffer heap: a first-fit block list laid out in a command buffer's heap
// region. Every block is a 32-byte header (size, free flag, next, prev)
// followed by its data area; blocks lie in address order up to the break.
// Headers sit at 4-byte boundaries only, so their fields are read and written
// through memcpy. A block's data area is zeroed when it is released (and the
// surplus cut off a shrinking block with it), so that a heap whose blocks are
// all released holds nothing but zeros and stale headers.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {
constexpr size_t kHeader = 32;
constexpr size_t kMinSplit = kHeader + 4;  // a header plus 4 bytes
constexpr size_t kOffSize = 0, kOffFree = 8, kOffNext = 16, kOffPrev = 24;

using blk = uint8_t *;

uint8_t *g_mem_start = nullptr;
uint8_t *g_limit = nullptr;
uint8_t *g_offset = nullptr;  // the break; null: no heap set up
blk base = nullptr;
size_t g_peak = 0;  // highest break since heap_init, as bytes from the start

void note_break() {
  size_t used = static_cast<size_t>(g_offset - g_mem_start);
  if (used > g_peak) g_peak = used;
}

template <class T> T ld(blk b, size_t off) {
  T v;
  std::memcpy(&v, b + off, sizeof v);
  return v;
}
template <class T> void st(blk b, size_t off, T v) { std::memcpy(b + off, &v, sizeof v); }

uint64_t size_of(blk b) { return ld<uint64_t>(b, kOffSize); }
void set_size(blk b, uint64_t s) { st<uint64_t>(b, kOffSize, s); }
bool is_free(blk b) { return ld<uint32_t>(b, kOffFree) != 0; }
void set_free(blk b, bool f) { st<uint32_t>(b, kOffFree, f ? 1u : 0u); }
blk next_of(blk b) { return ld<blk>(b, kOffNext); }
void set_next(blk b, blk n) { st<blk>(b, kOffNext, n); }
blk prev_of(blk b) { return ld<blk>(b, kOffPrev); }
void set_prev(blk b, blk p) { st<blk>(b, kOffPrev, p); }
uint8_t *data_of(blk b) { return b + kHeader; }

// n rounded up to a multiple of 4 (0 stays 0).
size_t align4(size_t n) { return n == 0 ? 0 : ((n - 1) & ~static_cast<size_t>(3)) + 4; }

uint8_t *sbrk(size_t n) {
  if (!g_offset) return nullptr;
  n = align4(n);
  if (n > static_cast<size_t>(g_limit - g_offset)) return nullptr;
  uint8_t *old = g_offset;
  g_offset += n;
  note_break();
  return old;
}

int brk(uint8_t *addr) {
  g_offset = addr;
  return 0;
}

blk get_block(void *p) { return static_cast<uint8_t *>(p) - kHeader; }

bool valid_addr(void *p) {
  uint8_t *q = static_cast<uint8_t *>(p);
  return base && q > base && q < g_offset;
}

blk extend_heap(blk last, size_t s) {
  if (!g_offset) return nullptr;
  if (s > SIZE_MAX - kHeader) return nullptr;
  uint8_t *b = sbrk(s + kHeader);  // s is a multiple of 4 already
  if (!b) return nullptr;
  set_size(b, s);
  set_free(b, false);
  set_next(b, nullptr);
  set_prev(b, last);
  if (last) set_next(last, b);
  return b;
}

blk find_block(blk *last, size_t s) {
  blk b = base;
  while (b && !(is_free(b) && size_of(b) >= s)) {
    *last = b;
    b = next_of(b);
  }
  return b;
}

// Cuts everything behind s data bytes of b off as a free block.
void split_block(blk b, size_t s) {
  blk n = data_of(b) + s;
  set_size(n, size_of(b) - s - kHeader);
  set_free(n, true);
  set_prev(n, b);
  set_next(n, next_of(b));
  if (next_of(n)) set_prev(next_of(n), n);
  set_size(b, s);
  set_next(b, n);
}

blk fusion(blk b) {
  blk n = next_of(b);
  if (n && is_free(n)) {
    set_size(b, size_of(b) + kHeader + size_of(n));
    set_next(b, next_of(n));
    if (next_of(b)) set_prev(next_of(b), b);
  }
  return b;
}

// Copies the data of src into dst in 4-byte words, as many as both hold.
void copy_block(blk src, blk dst) {
  size_t words = static_cast<size_t>(std::min(size_of(src), size_of(dst))) / 4;
  std::memmove(data_of(dst), data_of(src), words * 4);
}
}  // namespace

void heap_init(void *start, size_t size) {
  g_mem_start = static_cast<uint8_t *>(start);
  g_offset = g_mem_start;
  g_limit = g_mem_start ? g_mem_start + size : nullptr;
  base = nullptr;
  g_peak = 0;
}

size_t heap_peak_bytes(void) { return g_peak; }
size_t heap_used_bytes(void) { return g_offset ? static_cast<size_t>(g_offset - g_mem_start) : 0; }

void *heap_malloc(size_t n) {
  if (n == 0) return nullptr;
  size_t s = align4(n);
  if (s < n) return nullptr;  // wrapped
  if (!base) {
    blk b = extend_heap(nullptr, s);
    if (!b) return nullptr;
    base = b;
    return data_of(b);
  }
  blk last = base;
  blk b = find_block(&last, s);
  if (!b) {
    b = extend_heap(last, s);
    return b ? data_of(b) : nullptr;
  }
  if (size_of(b) - s >= kMinSplit) split_block(b, s);
  set_free(b, false);
  return data_of(b);
}

void *heap_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t n = count * size;
  void *p = heap_malloc(n);
  if (p) std::memset(p, 0, align4(n));
  return p;
}

void heap_free(void *p) {
  if (!valid_addr(p)) return;
  blk b = get_block(p);
  secure_zero(data_of(b), static_cast<size_t>(size_of(b)));
  set_free(b, true);
  while (prev_of(b) && is_free(prev_of(b))) b = fusion(prev_of(b));
  while (next_of(b)) {
    if (!is_free(next_of(b))) return;
    fusion(b);
  }
  // The free tail goes back to the break.
  if (prev_of(b)) {
    set_next(prev_of(b), nullptr);
  } else {
    base = nullptr;
  }
  brk(b);
}

void *heap_realloc(void *p, size_t n) {
  if (!p) return heap_malloc(n);
  if (!valid_addr(p)) return nullptr;
  size_t s = align4(n);
  if (s < n) return nullptr;
  blk b = get_block(p);
  uint64_t old = size_of(b);
  if (old >= s) {
    if (old - s >= kMinSplit) {
      secure_zero(data_of(b) + s, static_cast<size_t>(old - s));
      split_block(b, s);
    }
    return p;
  }
  if (!next_of(b)) {
    if (!sbrk(s - old)) return nullptr;
    set_size(b, s);
    return p;
  }
  blk nx = next_of(b);
  if (is_free(nx) && old + kHeader + size_of(nx) >= s) {
    fusion(b);
    if (size_of(b) - s >= kMinSplit) split_block(b, s);
    return p;
  }
  void *q = heap_malloc(s);
  if (!q) return nullptr;
  copy_block(b, get_block(q));
  heap_free(p);
  return q;
}

int heap_test(void) {
  static const char kText[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint8_t *b1 = static_cast<uint8_t *>(heap_malloc(3));
  if (!b1) { TZ_ERR("test malloc 3 buffer failed"); return -1; }
  uint8_t *b2 = static_cast<uint8_t *>(heap_malloc(8));
  if (!b2) { TZ_ERR("test malloc 8 buffer failed"); heap_free(b1); return -1; }
  uint8_t *b3 = static_cast<uint8_t *>(heap_malloc(16));
  if (!b3) { TZ_ERR("test malloc 16 buffer failed"); heap_free(b2); heap_free(b1); return -1; }
  uint8_t *b4 = static_cast<uint8_t *>(heap_malloc(4));
  if (!b4) {
    TZ_ERR("test malloc 4 buffer failed");
    heap_free(b3); heap_free(b2); heap_free(b1);
    return -1;
  }
  uint8_t *b5 = static_cast<uint8_t *>(heap_malloc(32));
  if (!b5) {
    TZ_ERR("test malloc 32 buffer failed");
    heap_free(b4); heap_free(b3); heap_free(b2); heap_free(b1);
    return -1;
  }
  std::memcpy(b1, kText, 3);
  std::memcpy(b2, kText, 8);
  std::memcpy(b3, kText, 16);
  std::memcpy(b4, kText, 4);
  std::memcpy(b5, kText, 32);
  auto release = [&] {
    heap_free(b5); heap_free(b4); heap_free(b3); heap_free(b2); heap_free(b1);
  };
  // Releasing b1 leaves a hole that the 3-byte block below reuses; b2 moves
  // (its neighbour is in use), b3 grows into the released b4, b5 grows in
  // place as the last block.
  heap_free(b1);
  b1 = static_cast<uint8_t *>(heap_realloc(nullptr, 3));
  if (!b1) { TZ_ERR("test realloc 3 buffer failed"); b1 = nullptr; release(); return -1; }
  uint8_t *r = static_cast<uint8_t *>(heap_realloc(b2, 24));
  if (!r) { TZ_ERR("test realloc 8 buffer failed"); release(); return -1; }
  b2 = r;
  heap_free(b4);
  b4 = nullptr;
  r = static_cast<uint8_t *>(heap_realloc(b3, 20));
  if (!r) { TZ_ERR("test realloc 16 buffer failed"); release(); return -1; }
  b3 = r;
  b4 = static_cast<uint8_t *>(heap_realloc(nullptr, 4));
  if (!b4) { TZ_ERR("test realloc 4 buffer failed"); release(); return -1; }
  r = static_cast<uint8_t *>(heap_realloc(b5, 64));
  if (!r) { TZ_ERR("test realloc 32 buffer failed"); release(); return -1; }
  b5 = r;
  if (std::memcmp(b2, kText, 8) != 0) { TZ_ERR("test memcmp buff2 failed"); release(); return -1; }
  if (std::memcmp(b3, kText, 16) != 0) { TZ_ERR("test memcmp buff3 failed"); release(); return -1; }
  if (std::memcmp(b5, kText, 32) != 0) { TZ_ERR("test memcmp buff5 failed"); release(); return -1; }
  release();
  return 0;
}
