// Whose memory the TA's allocations are, through the host's process
// allocator: the libraries' and the C++ library's allocations count against
// the platform heap while the TA runs, a platform service's do not, the JOSE
// library's buffers land in the buffer heap of a command with a heap region,
// every block goes back zeroed, and no failed allocation escapes the entry
// point. The process allocator is not built into the sanitizer build, where
// these tests are skipped.
#include <gtest/gtest.h>

#include <jansson.h>
extern "C" {
#include <jose/io.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "entry/cmd.h"
#include "../otrp/test_pki.h"
#include "entry_support.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "host/heap.h"
#include "host/heap_scan.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/raii.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"
#include "qsee/qsee_sfs.h"
#include "store/km.h"

namespace {

class Memory : public EntryTest {
 protected:
  void SetUp() override {
    if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
    EntryTest::SetUp();
  }
  void TearDown() override {
    host_heap_scan_stop();
    host_set_buffer_heap_region(nullptr, 0);
    mem_use_platform_allocator();
    heap_init(nullptr, 0);
    EntryTest::TearDown();
  }
};

TEST_F(Memory, LibraryAllocationsCountOnlyWhileTheTaRuns) {
  size_t base = host_heap_live_bytes();
  {
    JsonPtr outside(json_pack("{s:s}", "a", std::string(1000, 'x').c_str()));
    EXPECT_EQ(host_heap_live_bytes(), base) << "the host's own JSON";
  }
  JsonPtr doc;
  char *text = nullptr;
  std::string *s = nullptr;
  {
    host_ta_scope ta;
    doc.reset(json_pack("{s:s}", "a", std::string(1000, 'x').c_str()));
    text = json_dumps(doc.get(), 0);
    s = new std::string(5000, 'y');
  }
  ASSERT_TRUE(doc && text);
  EXPECT_GE(host_heap_live_bytes(), base + 1000 + 1000 + 5000);
  // Released outside the TA, each block still goes back to the TA's heap.
  free(text);
  delete s;
  doc.reset();
  EXPECT_EQ(host_heap_live_bytes(), base);
}

TEST_F(Memory, PlatformServicesKeepTheirOwnAllocations) {
  size_t base = host_heap_live_bytes();
  host_ta_scope ta;
  qsee_sfs_file_entry *list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(qsee_sfs_get_file_list(&list, &count), 0);
  EXPECT_EQ(host_heap_live_bytes(), base) << "the listing is the service's";
  qsee_sfs_clean_file_list(list);
  EXPECT_EQ(host_heap_live_bytes(), base);
}

TEST_F(Memory, JoseBuffersGoToTheBufferHeapOfTheCommand) {
  std::vector<uint8_t> region(65536, 0);
  auto in_region = [&](const void *p) {
    auto *q = static_cast<const uint8_t *>(p);
    return q >= region.data() && q < region.data() + region.size();
  };
  heap_init(region.data(), region.size());
  mem_set_malloc_func(heap_malloc);
  mem_set_calloc_func(heap_calloc);
  mem_set_realloc_func(heap_realloc);
  mem_set_free_func(heap_free);
  mem_set_alloc_mode(1);
  const std::string payload(20000, 'p');
  for (bool with_region : {true, false}) {
    SCOPED_TRACE(with_region ? "with a heap region" : "without");
    host_set_buffer_heap_region(with_region ? region.data() : nullptr, region.size());
    size_t base = host_heap_live_bytes();
    host_ta_scope ta;
    void *buf = nullptr;
    size_t len = 0;
    jose_io_t *io = jose_io_malloc(nullptr, &buf, &len);
    ASSERT_NE(io, nullptr);
    ASSERT_TRUE(io->feed(io, payload.data(), payload.size()));
    ASSERT_TRUE(io->done(io));
    ASSERT_EQ(len, payload.size());
    EXPECT_EQ(in_region(buf), with_region);
    EXPECT_EQ(in_region(io), with_region) << "the I/O object too";
    if (with_region) {
      EXPECT_GE(heap_used_bytes(), payload.size());
      EXPECT_LT(host_heap_live_bytes(), base + 1000);
    } else {
      EXPECT_GE(host_heap_live_bytes(), base + payload.size());
    }
    jose_io_decref(io);
    EXPECT_EQ(host_heap_live_bytes(), base);
    if (with_region) {
      EXPECT_EQ(heap_used_bytes(), 0u) << "the release found the buffer heap";
    }
  }
  // A run of the payload's bytes, not a single one: the heap's own block
  // headers may hold that byte value by chance.
  const std::string run(32, 'p');
  EXPECT_EQ(std::search(region.begin(), region.end(), run.begin(), run.end()), region.end())
      << "released blocks of the buffer heap are zeroed";
}

TEST_F(Memory, ACommandFreesEverythingZeroed) {
  ASSERT_EQ(host_heap_scan_start(nullptr), 0);
  host_result r = send("{\"Nothing\": {\"a\": [1, 2, 3]}}", 0, 0, 65536);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(r.heap_peak, r.heap_before);
  EXPECT_EQ(r.buffer_heap_left, 0u);
  host_scan_figures f = host_heap_scan_figures();
  EXPECT_GT(f.blocks, 20u);
  EXPECT_EQ(f.unzeroed_blocks, 0u);
  EXPECT_EQ(f.regions, 1u);
  EXPECT_EQ(f.region_unzeroed, 0u);
}

// What the TA keeps from command to command (here the TEE key) counts
// against its heap while it is kept, and shutdown gives all of it back
// zeroed.
TEST_F(Memory, WhatTheTaKeepsGoesBackZeroedAtShutdown) {
  const std::string pem = pki::private_pem(pki::key(0));
  ASSERT_EQ(km_save_tee_key(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1)),
            0);
  const size_t base = host_heap_live_bytes();
  ASSERT_EQ(host_heap_scan_start(nullptr), 0);
  {
    host_ta_scope ta;
    JwkPtr jwk(otrp_get_tee_jwk());
    ASSERT_TRUE(jwk);
  }
  EXPECT_GT(host_heap_live_bytes(), base + 1000) << "the key is kept on the TA's heap";
  {
    host_ta_scope ta;
    tz_app_shutdown();
  }
  EXPECT_EQ(host_heap_live_bytes(), base);
  host_scan_figures f = host_heap_scan_figures();
  EXPECT_GT(f.blocks, 10u);
  EXPECT_EQ(f.unzeroed_blocks, 0u);
}

// Every allocation of a command fails in turn, the C++ and the libraries'
// included: the TA answers (or refuses) and nothing escapes the entry point.
TEST_F(Memory, NoFailedAllocationEscapesTheEntryPoint) {
  const std::string request = "{\"Nothing\": {\"a\": [1, 2, 3]}}";
  long fired = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    host_fault_alloc_fail_at(n);
    host_result r = send(request);
    bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    if (!reached) break;
    ++fired;
    EXPECT_TRUE(r.status == 0 || r.status == -1) << r.status;
    ASSERT_LE(r.length, r.data_area);
  }
  EXPECT_GT(fired, 10);
  host_result ok = send(request);
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.response.find("ERROR_UNKNOW_REQUEST"), std::string::npos);
}

}  // namespace
