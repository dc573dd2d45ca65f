// Shared helpers of the crypto tests: hex texts, the public test vector files
// (read at test time from tests/vectors, kept with their licence) and
// the log cache.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/faults.h"
#include "host/heap.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

struct JsonDel {
  void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDel>;

// A Wycheproof file of tests/vectors/wycheproof.
inline Json load_vectors(const char *name) {
  std::string path = std::string(QUORLAN_SOURCE_DIR "/tests/vectors/wycheproof/") + name;
  json_error_t err;
  Json j(json_load_file(path.c_str(), 0, &err));
  EXPECT_TRUE(j) << "cannot read " << path << ": " << err.text;
  return j;
}

inline std::string str(const json_t *obj, const char *key) {
  const char *s = json_string_value(json_object_get(obj, key));
  return s ? s : "";
}

// Calls f(group, test) for every test of every group.
template <class F> void for_each_vector(json_t *doc, F f) {
  size_t gi, ti;
  json_t *group, *test;
  json_array_foreach(json_object_get(doc, "testGroups"), gi, group) {
    json_array_foreach(json_object_get(group, "tests"), ti, test) { f(group, test); }
  }
}

// The log cache's text (what error responses would carry).
inline std::string log_cache() {
  char *text = tz_dump_log_cache();
  std::string s = text ? text : "";
  tz_free(text);
  return s;
}

// Makes sure the log cache exists, so that its one-time allocation does not
// count in the heap figures of a test.
inline void prime_log_cache() {
  tz_add_to_cache("");
  tz_clear_log_cache();
}

// A context constructor (init(&ctx) -> 0 or a failure) whose first or second
// platform allocation fails: it fails, hands out nothing and keeps no block.
template <class Ctx, class Init> void expect_init_without_memory_hands_out_nothing(Init init) {
  prime_log_cache();
  size_t blocks = host_heap_live_blocks();
  for (long nth = 1; nth <= 2; ++nth) {
    host_fault_alloc_fail_at(nth);
    Ctx *ctx = nullptr;
    int rc = init(&ctx);
    host_faults_reset();
    EXPECT_NE(rc, 0) << nth;
    EXPECT_EQ(ctx, nullptr) << nth;
    EXPECT_EQ(host_heap_live_blocks(), blocks) << nth;
  }
}

}  // namespace crypto_test
