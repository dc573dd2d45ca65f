// The allocator wrappers, the allocator slots and the buffer heap: sizes,
// first fit, splitting, merging, tail release, resizing and the self-test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device_fixture.h"
#include "host/heap.h"
#include "host/heap_scan.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"

namespace {
constexpr size_t kHdr = 32;

// Header fields of the block whose data address is p.
uint64_t blk_size(void *p) {
  uint64_t v;
  std::memcpy(&v, static_cast<uint8_t *>(p) - kHdr, sizeof v);
  return v;
}
uint32_t blk_free(void *p) {
  uint32_t v;
  std::memcpy(&v, static_cast<uint8_t *>(p) - kHdr + 8, sizeof v);
  return v;
}
uint8_t *blk_next(void *p) {
  uint8_t *v;
  std::memcpy(&v, static_cast<uint8_t *>(p) - kHdr + 16, sizeof v);
  return v;
}
uint8_t *blk_prev(void *p) {
  uint8_t *v;
  std::memcpy(&v, static_cast<uint8_t *>(p) - kHdr + 24, sizeof v);
  return v;
}
uint8_t *hdr(void *p) { return static_cast<uint8_t *>(p) - kHdr; }

class BufferHeap : public ::testing::Test {
 protected:
  void SetUp() override { init(4096); }
  void TearDown() override { heap_init(nullptr, 0); }
  void init(size_t n) {
    region_.assign(n, 0xEE);
    heap_init(region_.data(), region_.size());
  }
  uint8_t *start() { return region_.data(); }
  std::vector<uint8_t> region_;
};

TEST(BufferHeapUnset, EveryAllocationFailsWithoutAHeap) {
  heap_init(nullptr, 0);
  EXPECT_EQ(heap_malloc(4), nullptr);
  EXPECT_EQ(heap_calloc(1, 4), nullptr);
  EXPECT_EQ(heap_realloc(nullptr, 4), nullptr);
}

TEST_F(BufferHeap, ZeroAndOverflowingRequestsGiveNull) {
  EXPECT_EQ(heap_malloc(0), nullptr);
  EXPECT_EQ(heap_calloc(0, 8), nullptr);
  EXPECT_EQ(heap_calloc(8, 0), nullptr);
  EXPECT_EQ(heap_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(heap_malloc(SIZE_MAX - 1), nullptr);
  // Nothing was taken: the first real block starts at the region start.
  void *p = heap_malloc(1);
  EXPECT_EQ(hdr(p), start());
}

TEST_F(BufferHeap, RequestsRoundUpToFourBytes) {
  struct Case { size_t n; uint64_t size; };
  const Case cases[] = {{1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {33, 36}, {100, 100}};
  for (const Case &c : cases) {
    init(4096);
    void *a = heap_malloc(c.n);
    void *b = heap_malloc(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hdr(a), start()) << c.n;
    EXPECT_EQ(blk_size(a), c.size) << c.n;
    EXPECT_EQ(hdr(b) - hdr(a), static_cast<long>(kHdr + c.size)) << c.n;
    EXPECT_EQ(blk_next(a), hdr(b));
    EXPECT_EQ(blk_prev(b), hdr(a));
    EXPECT_EQ(blk_prev(a), nullptr);
    EXPECT_EQ(blk_free(a), 0u);
  }
}

TEST_F(BufferHeap, FreeBlockIsSplitOnlyForASurplusOfThirtySixOrMore) {
  struct Case { size_t hole; size_t want; bool split; };
  const Case cases[] = {
      {100, 68, false},  // surplus 32
      {100, 64, true},   // surplus 36: remainder 4 stays free
      {100, 65, false},  // 65 -> 68, surplus 32
      {100, 4, true},    // surplus 96: remainder 64
      {100, 100, false},
  };
  for (const Case &c : cases) {
    init(4096);
    void *a = heap_malloc(c.hole);
    void *guard = heap_malloc(4);
    heap_free(a);
    ASSERT_EQ(blk_free(a), 1u) << "a block between a free start and a used one stays listed";
    void *b = heap_malloc(c.want);
    ASSERT_EQ(b, a) << "first fit reuses the hole";
    uint64_t s = ((c.want - 1) & ~size_t{3}) + 4;
    if (c.split) {
      EXPECT_EQ(blk_size(b), s) << c.want;
      uint8_t *rest = hdr(b) + kHdr + s;
      EXPECT_EQ(blk_next(b), rest);
      void *rest_data = rest + kHdr;
      EXPECT_EQ(blk_size(rest_data), c.hole - s - kHdr);
      EXPECT_EQ(blk_free(rest_data), 1u);
      EXPECT_EQ(blk_prev(rest_data), hdr(b));
      EXPECT_EQ(blk_next(rest_data), hdr(guard));
      EXPECT_EQ(blk_prev(guard), rest);
    } else {
      EXPECT_EQ(blk_size(b), c.hole) << c.want;
      EXPECT_EQ(blk_next(b), hdr(guard));
    }
    EXPECT_EQ(blk_free(b), 0u);
  }
}

TEST_F(BufferHeap, FirstFitTakesTheFirstLargeEnoughHole) {
  void *a = heap_malloc(40);
  void *g1 = heap_malloc(4);
  void *b = heap_malloc(16);
  void *g2 = heap_malloc(4);
  heap_free(a);
  heap_free(b);
  // 12 fits both holes; the first one (a) is taken even though b fits better.
  void *c = heap_malloc(12);
  EXPECT_EQ(c, a);
  // 40 fits neither the rest of a nor b: appended behind g2.
  void *d = heap_malloc(48);
  EXPECT_EQ(hdr(d), hdr(g2) + kHdr + 4);
  (void)g1;
}

TEST_F(BufferHeap, ReleasingEverythingEmptiesTheHeap) {
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}};
  for (const auto &order : orders) {
    init(4096);
    void *p[3] = {heap_malloc(10), heap_malloc(20), heap_malloc(30)};
    for (int i : order) heap_free(p[i]);
    // Empty list and the break at the region start: the next block is at the start.
    void *q = heap_malloc(4);
    EXPECT_EQ(hdr(q), start());
    EXPECT_EQ(blk_prev(q), nullptr);
    EXPECT_EQ(blk_next(q), nullptr);
  }
}

TEST_F(BufferHeap, NeighboursMergeAndTheFreeTailReturnsToTheBreak) {
  void *a = heap_malloc(8);
  void *b = heap_malloc(8);
  void *c = heap_malloc(8);
  void *d = heap_malloc(8);
  heap_free(b);
  EXPECT_EQ(blk_free(b), 1u);
  EXPECT_EQ(blk_next(a), hdr(b));
  heap_free(c);  // merges backward into b
  EXPECT_EQ(blk_size(b), 8u + kHdr + 8u);
  EXPECT_EQ(blk_next(b), hdr(d));
  EXPECT_EQ(blk_prev(d), hdr(b));
  heap_free(d);  // merges into b, which becomes the tail and is cut off
  EXPECT_EQ(blk_next(a), nullptr);
  void *e = heap_malloc(4);
  EXPECT_EQ(hdr(e), hdr(a) + kHdr + 8) << "the break moved back behind a";
}

TEST_F(BufferHeap, ExhaustionLeavesTheHeapUnchanged) {
  init(200);
  void *a = heap_malloc(100);  // 132 bytes used
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap_malloc(40), nullptr);  // 72 needed, 68 left
  void *b = heap_malloc(36);            // exactly fills the region
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hdr(b) + kHdr + 36, start() + 200);
  EXPECT_EQ(heap_malloc(1), nullptr);
  EXPECT_EQ(heap_realloc(b, 40), nullptr);
  EXPECT_EQ(blk_size(b), 36u);
}

TEST_F(BufferHeap, AddressesOutsideTheHeapAreIgnoredOrRefused) {
  void *a = heap_malloc(16);
  uint8_t outside[64];
  heap_free(outside + 40);
  heap_free(start() + 4000);  // beyond the break
  EXPECT_EQ(blk_free(a), 0u);
  EXPECT_EQ(heap_realloc(outside + 40, 8), nullptr);
  EXPECT_EQ(heap_realloc(start() + 4000, 8), nullptr);
}

TEST_F(BufferHeap, CallocZeroesTheWholeDataArea) {
  void *a = heap_malloc(64);
  std::memset(a, 0xAB, 64);
  void *g = heap_malloc(4);
  heap_free(a);
  uint8_t *c = static_cast<uint8_t *>(heap_calloc(3, 5));  // 15 -> 16, hole is 64: split
  ASSERT_EQ(static_cast<void *>(c), a);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], 0) << i;
  (void)g;
}

TEST_F(BufferHeap, ReallocCases) {
  // null behaves as malloc
  void *p = heap_realloc(nullptr, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hdr(p), start());
  EXPECT_EQ(blk_size(p), 12u);

  // shrinking to 0 keeps p with an empty data area and frees the rest
  init(4096);
  void *a = heap_malloc(100);
  void *g = heap_malloc(4);
  EXPECT_EQ(heap_realloc(a, 0), a);
  EXPECT_EQ(blk_size(a), 0u);
  EXPECT_EQ(blk_size(hdr(a) + kHdr + kHdr), 100u - kHdr);
  EXPECT_EQ(blk_free(hdr(a) + kHdr + kHdr), 1u);
  (void)g;

  // a surplus below 36 stays with the block
  init(4096);
  a = heap_malloc(64);
  g = heap_malloc(4);
  EXPECT_EQ(heap_realloc(a, 32), a);
  EXPECT_EQ(blk_size(a), 64u);
  EXPECT_EQ(blk_next(a), hdr(g));
}

TEST_F(BufferHeap, GrowingKeepsOrMovesTheContent) {
  const char text[] = "abcdefghijklmnopqrstuvwxyz012345";  // 32 bytes
  // the last block grows in place
  uint8_t *a = static_cast<uint8_t *>(heap_malloc(32));
  std::memcpy(a, text, 32);
  uint8_t *r = static_cast<uint8_t *>(heap_realloc(a, 200));
  EXPECT_EQ(r, a);
  EXPECT_EQ(blk_size(r), 200u);
  EXPECT_EQ(std::memcmp(r, text, 32), 0);
  void *after = heap_malloc(4);
  EXPECT_EQ(hdr(after), hdr(a) + kHdr + 200);

  // grows into a large enough free successor without moving
  init(4096);
  a = static_cast<uint8_t *>(heap_malloc(32));
  std::memcpy(a, text, 32);
  void *b = heap_malloc(100);
  void *g = heap_malloc(4);
  heap_free(b);
  r = static_cast<uint8_t *>(heap_realloc(a, 60));
  EXPECT_EQ(r, a);
  EXPECT_EQ(std::memcmp(r, text, 32), 0);
  // 32 + 32 + 100 = 164, 60 taken, surplus 104 cut off as a free block of 72
  EXPECT_EQ(blk_size(r), 60u);
  void *rest = hdr(r) + kHdr + 60 + kHdr;
  EXPECT_EQ(blk_size(rest), 72u);
  EXPECT_EQ(blk_free(rest), 1u);
  EXPECT_EQ(blk_prev(g), hdr(rest));

  // otherwise it moves and the content arrives intact
  init(4096);
  a = static_cast<uint8_t *>(heap_malloc(32));
  std::memcpy(a, text, 32);
  g = heap_malloc(4);
  r = static_cast<uint8_t *>(heap_realloc(a, 64));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, a);
  EXPECT_EQ(std::memcmp(r, text, 32), 0);
  EXPECT_EQ(blk_free(a), 1u) << "the old block was released";

  // a failed move leaves the old block valid
  init(32 + 32 + 32 + 4 + 40);
  a = static_cast<uint8_t *>(heap_malloc(32));
  std::memcpy(a, text, 32);
  g = heap_malloc(4);
  EXPECT_EQ(heap_realloc(a, 64), nullptr);
  EXPECT_EQ(blk_free(a), 0u);
  EXPECT_EQ(std::memcmp(a, text, 32), 0);
}

TEST_F(BufferHeap, SelfTestPassesAndLeavesTheHeapEmpty) {
  EXPECT_EQ(heap_test(), 0);
  void *p = heap_malloc(4);
  EXPECT_EQ(hdr(p), start());
}

class HeapSelfTestFailure : public DeviceFixture {};

TEST_F(HeapSelfTestFailure, TinyHeapFailsAtTheFirstAllocation) {
  std::vector<uint8_t> region(20);
  heap_init(region.data(), region.size());
  mark_log();
  EXPECT_EQ(heap_test(), -1);
  EXPECT_TRUE(logged_since_mark("test malloc 3 buffer failed"));
  EXPECT_TRUE(logged_since_mark("[ERR]heap_test:"));
  heap_init(nullptr, 0);
}

TEST_F(HeapSelfTestFailure, SmallHeapFailsAtALaterAllocation) {
  struct Case { size_t size; const char *msg; };
  const Case cases[] = {
      {36, "test malloc 8 buffer failed"},
      {36 + 40, "test malloc 16 buffer failed"},
      {36 + 40 + 48, "test malloc 4 buffer failed"},
      {36 + 40 + 48 + 36, "test malloc 32 buffer failed"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> region(c.size);
    heap_init(region.data(), region.size());
    mark_log();
    EXPECT_EQ(heap_test(), -1) << c.size;
    EXPECT_TRUE(logged_since_mark(c.msg)) << c.msg;
  }
  heap_init(nullptr, 0);
}

// Platform wrappers and the slots.
TEST(PlatformWrappers, ReallocHandsOutAFreshBlockAndKeepsTheOld) {
  char *old = static_cast<char *>(tz_malloc(16));
  ASSERT_NE(old, nullptr);
  std::memcpy(old, "fifteen chars..", 16);
  size_t live = host_heap_live_bytes();
  char *fresh = static_cast<char *>(tz_realloc(old, 64));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(host_heap_live_bytes(), live + 64 + TZ_BLOCK_OVERHEAD) << "the old block stays allocated";
  EXPECT_STREQ(old, "fifteen chars..");
  tz_free(fresh);
  tz_free(old);
  EXPECT_EQ(host_heap_live_bytes(), live - 16 - TZ_BLOCK_OVERHEAD);
}

TEST(PlatformWrappers, CallocZeroesAndRefusesOverflow) {
  EXPECT_EQ(tz_calloc(SIZE_MAX / 4, 8), nullptr);
  uint8_t *p = static_cast<uint8_t *>(tz_calloc(7, 9));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(p[i], 0);
  tz_free(p);
}

TEST(PlatformWrappers, FailuresOfTheHeapComeBackAsNull) {
  EXPECT_EQ(tz_malloc(host_heap_limit() + 1), nullptr);
  EXPECT_EQ(tz_calloc(1, host_heap_limit() + 1), nullptr);
  EXPECT_EQ(tz_realloc(nullptr, host_heap_limit() + 1), nullptr);
}

TEST(AllocatorSlots, StartOnThePlatformAndSwitchToTheHeapAndBack) {
  EXPECT_EQ(mem_get_alloc_mode(), 0);
  std::vector<uint8_t> region(1024);
  auto in_region = [&](void *p) {
    auto *q = static_cast<uint8_t *>(p);
    return q >= region.data() && q < region.data() + region.size();
  };
  size_t live = host_heap_live_bytes();
  void *p = mem_malloc(24);
  EXPECT_FALSE(in_region(p));
  EXPECT_EQ(host_heap_live_bytes(), live + 24 + TZ_BLOCK_OVERHEAD);
  mem_free(p);

  heap_init(region.data(), region.size());
  mem_set_malloc_func(heap_malloc);
  mem_set_calloc_func(heap_calloc);
  mem_set_realloc_func(heap_realloc);
  mem_set_free_func(heap_free);
  mem_set_alloc_mode(1);
  EXPECT_EQ(mem_get_alloc_mode(), 1);
  void *h = mem_calloc(2, 10);
  EXPECT_TRUE(in_region(h));
  void *h2 = mem_realloc(h, 100);
  EXPECT_TRUE(in_region(h2));
  mem_free(h2);
  EXPECT_EQ(host_heap_live_bytes(), live);

  mem_use_platform_allocator();
  EXPECT_EQ(mem_get_alloc_mode(), 0);
  void *q = mem_malloc(8);
  EXPECT_FALSE(in_region(q));
  EXPECT_EQ(host_heap_live_bytes(), live + 8 + TZ_BLOCK_OVERHEAD);
  void *q2 = mem_realloc(q, 16);  // mode 0: a fresh block, the old one stays
  EXPECT_EQ(host_heap_live_bytes(), live + 24 + 2 * TZ_BLOCK_OVERHEAD);
  mem_free(q2);
  mem_free(q);
  EXPECT_EQ(host_heap_live_bytes(), live);
  heap_init(nullptr, 0);
}

// Released memory holds nothing of what it held: the scan of the platform
// heap sees every released block, and the TA's wrappers zero theirs.
TEST(ReleasedMemory, PlatformBlocksGoBackZeroed) {
  ASSERT_EQ(host_heap_scan_start(nullptr), 0);
  for (size_t n : {1u, 64u, 4096u}) {
    auto *a = static_cast<uint8_t *>(tz_malloc(n));
    auto *b = static_cast<uint8_t *>(tz_calloc(1, n));
    auto *c = static_cast<uint8_t *>(tz_realloc(a, n + 8));
    ASSERT_TRUE(a && b && c);
    std::memset(a, 'K', n);
    std::memset(b, 'K', n);
    std::memset(c, 'K', n + 8);
    tz_free(a);
    tz_free(b);
    tz_free(c);
  }
  // The scan itself: a block that nobody zeroes is caught.
  auto *raw = static_cast<uint8_t *>(qsee_malloc(32));
  ASSERT_NE(raw, nullptr);
  std::memset(raw, 'K', 32);
  qsee_free(raw);
  host_scan_figures f = host_heap_scan_figures();
  host_heap_scan_stop();
  EXPECT_EQ(f.blocks, 10u);
  EXPECT_EQ(f.unzeroed_blocks, 1u) << "only the block released without the wrappers";
  EXPECT_EQ(f.unzeroed_bytes, 32u);
}

TEST(ReleasedMemory, TheScanFillsNewBlocks) {
  ASSERT_EQ(host_heap_scan_start(nullptr), 0);
  auto *p = static_cast<uint8_t *>(tz_malloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xA5) << "byte " << i;
  tz_free(p);
  host_heap_scan_stop();
}

TEST_F(BufferHeap, ReleasedDataAreasAreZeroed) {
  // Counted in aligned four-byte words, so that a block header whose pointer
  // happens to hold the byte 'K' is not taken for data left behind.
  auto count_k = [&] {
    long n = 0;
    for (size_t i = 0; i + 4 <= region_.size(); i += 4) {
      if (std::memcmp(&region_[i], "KKKK", 4) == 0) n += 4;
    }
    return n;
  };
  auto *a = static_cast<uint8_t *>(heap_malloc(100));
  auto *b = static_cast<uint8_t *>(heap_malloc(40));
  auto *c = static_cast<uint8_t *>(heap_malloc(200));
  auto *d = static_cast<uint8_t *>(heap_malloc(8));
  ASSERT_TRUE(a && b && c && d);
  std::memset(a, 'K', 100);
  std::memset(b, 'K', 40);
  std::memset(c, 'K', 200);
  std::memset(d, 'K', 8);
  heap_free(a);  // a hole between blocks in use
  EXPECT_EQ(count_k(), 248);
  EXPECT_EQ(heap_realloc(c, 8), c);  // shrinks: the surplus is cut off
  EXPECT_EQ(count_k(), 56);
  auto *b2 = static_cast<uint8_t *>(heap_realloc(b, 400));  // moves behind d
  ASSERT_NE(b2, nullptr);
  EXPECT_NE(b2, b);
  EXPECT_EQ(count_k(), 56) << "the old place of b holds nothing";
  heap_free(b2);
  heap_free(c);
  heap_free(d);
  EXPECT_EQ(count_k(), 0);
  EXPECT_EQ(heap_used_bytes(), 0u);
  EXPECT_EQ(heap_peak_bytes(), 100u + 40u + 200u + 8u + 400u + 5 * kHdr);
}
}  // namespace
