// The host's platform heap and shared-buffer bookkeeping.
#include <gtest/gtest.h>

#include <vector>

#include "host/faults.h"
#include "host/heap.h"
#include "host/shared_buffer.h"
#include "qsee/qsee_heap.h"
#include "qsee/qsee_shared_buffer.h"

namespace {
// Tests the accounting behind the platform heap and the shared-buffer calls, together with the
// switches that make them fail on demand. Allocations are checked against a live count, a limit
// and a peak, and shared regions against a table of registered ranges. This state and the armed
// faults belong to the process and not to a fixture, so the tests measure from a base or reset
// first, and disarm the faults when done.
TEST(QseeHeap, LiveBytesAreHeldToTheLimitAndThePeakIsKept) {
  size_t base = host_heap_live_bytes();
  size_t limit = host_heap_limit();
  EXPECT_EQ(limit, 4u * 1024u * 1024u);
  EXPECT_EQ(qsee_malloc(limit - base + 1), nullptr);
  void *a = qsee_malloc(limit - base);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host_heap_live_bytes(), limit);
  EXPECT_EQ(qsee_malloc(1), nullptr);
  qsee_free(a);
  EXPECT_EQ(host_heap_live_bytes(), base);
  EXPECT_GE(host_heap_peak_bytes(), limit);
  // The peak falls to the bytes live now, not to zero.
  host_heap_reset_peak();
  EXPECT_EQ(host_heap_peak_bytes(), base);
  void *b = qsee_malloc(1000);
  EXPECT_EQ(host_heap_peak_bytes(), base + 1000);
  qsee_free(b);
  qsee_free(nullptr);
}

TEST(QseeHeap, TheNthAllocationFailsOnce) {
  for (long nth : {1L, 2L, 5L}) {
    // Arming starts a new count and the fault fires once: with nth 2, call 1 succeeds, call 2
    // returns null and calls 3 to 6 succeed.
    host_fault_alloc_fail_at(nth);
    std::vector<void *> got;
    for (long i = 1; i <= 6; ++i) {
      void *p = qsee_malloc(8);
      EXPECT_EQ(p == nullptr, i == nth) << "nth " << nth << " call " << i;
      if (p) got.push_back(p);
    }
    for (void *p : got) qsee_free(p);
  }
  host_faults_reset();
}

TEST(SharedBuffer, RegionsAreBookedAndChecked) {
  host_shared_buffer_reset();
  std::vector<uint8_t> mem(4096);
  uint8_t *m = mem.data();
  EXPECT_NE(qsee_register_shared_buffer(nullptr, 10), 0);
  EXPECT_NE(qsee_register_shared_buffer(m, 0), 0);
  EXPECT_NE(qsee_prepare_shared_buf_for_secure_read(m, 10), 0) << "not registered";
  EXPECT_NE(qsee_deregister_shared_buffer(m), 0);
  ASSERT_EQ(qsee_register_shared_buffer(m, 1024), 0);
  EXPECT_EQ(host_shared_buffer_last_register_len(), 1024u);
  // Bytes 512 to 611 lie inside the first region, which covers 0 to 1023.
  EXPECT_NE(qsee_register_shared_buffer(m + 512, 100), 0) << "overlap";
  EXPECT_EQ(qsee_register_shared_buffer(m + 1024, 100), 0) << "adjacent is fine";
  EXPECT_EQ(qsee_prepare_shared_buf_for_secure_read(m, 1024), 0);
  EXPECT_EQ(qsee_prepare_shared_buf_for_nosecure_read(m + 10, 100), 0);
  // Byte 1024 belongs to the adjacent region, which is registered too, so a range must fit within
  // a single region.
  EXPECT_NE(qsee_prepare_shared_buf_for_secure_read(m, 1025), 0) << "beyond the region";
  EXPECT_NE(qsee_prepare_shared_buf_for_nosecure_read(nullptr, 10), 0);
  EXPECT_NE(qsee_deregister_shared_buffer(m + 1), 0) << "not a region's start";
  EXPECT_EQ(host_shared_buffer_count(), 2u);
  EXPECT_EQ(qsee_deregister_shared_buffer(m), 0);
  EXPECT_EQ(qsee_deregister_shared_buffer(m + 1024), 0);
  EXPECT_EQ(host_shared_buffer_count(), 0u);
  EXPECT_NE(qsee_prepare_shared_buf_for_nosecure_read(m, 10), 0) << "deregistered";
}

TEST(SharedBuffer, FailOnDemand) {
  host_shared_buffer_reset();
  std::vector<uint8_t> mem(64);
  // The four results are for register, secure read, non-secure read and deregister, in that order;
  // 0 leaves a call working normally.
  host_fault_shared_buf(-7, 0, 0, 0);
  EXPECT_EQ(qsee_register_shared_buffer(mem.data(), 64), -7);
  EXPECT_EQ(host_shared_buffer_count(), 0u);
  host_fault_shared_buf(0, -8, -9, -10);
  ASSERT_EQ(qsee_register_shared_buffer(mem.data(), 64), 0);
  EXPECT_EQ(qsee_prepare_shared_buf_for_secure_read(mem.data(), 64), -8);
  EXPECT_EQ(qsee_prepare_shared_buf_for_nosecure_read(mem.data(), 64), -9);
  EXPECT_EQ(qsee_deregister_shared_buffer(mem.data()), -10);
  host_faults_reset();
  // The forced failure left the region booked, so it can still be deregistered once the faults are
  // cleared.
  EXPECT_EQ(qsee_deregister_shared_buffer(mem.data()), 0);
}
}  // namespace
