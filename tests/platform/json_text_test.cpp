// JSON texts that a failed allocation can only fail: the same bytes as the
// JSON and JOSE libraries' own serialisations, null where those would hand
// back a text with a key left out; and reads that give the whole value or
// none, where the library's parser would hand back a string with a
// character left out.
#include <gtest/gtest.h>

#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}

#include <cstdlib>
#include <string>

#include "host/fault_state.h"
#include "host/faults.h"
#include "host/ta_context.h"
#include "platform/json_text.h"
#include "platform/raii.h"

namespace {

JsonPtr sample() {
  return JsonPtr(json_pack("{s:s, s:[i, s], s:{s:b, s:n}, s:s}", "zeta", "last", "alpha", 1, "two",
                           "mid", "k", 1, "n", "\xc3\xa9t\xc3\xa9", "caf\xc3\xa9"));
}

std::string take(char *p) {
  std::string s = p ? p : "<null>";
  std::free(p);
  return s;
}

TEST(JsonText, SameTextsAsTheLibraries) {
  JsonPtr v = sample();
  for (size_t flags : {size_t{0}, size_t{JSON_SORT_KEYS}, size_t{JSON_SORT_KEYS | JSON_COMPACT}}) {
    EXPECT_EQ(take(tz_json_dumps(v.get(), flags)), take(json_dumps(v.get(), flags))) << flags;
  }
  JsonPtr ours(tz_b64_enc_dump(v.get()));
  JsonPtr theirs(jose_b64_enc_dump(v.get()));
  ASSERT_TRUE(ours && theirs);
  EXPECT_TRUE(json_equal(ours.get(), theirs.get()));
  JsonPtr bare(json_string("x"));
  EXPECT_EQ(tz_json_dumps(bare.get(), 0), nullptr) << "a bare string needs JSON_ENCODE_ANY";
  EXPECT_EQ(take(tz_json_dumps(bare.get(), JSON_ENCODE_ANY)), "\"x\"");
  EXPECT_EQ(tz_json_dumps(nullptr, 0), nullptr);
}

// Every allocation failing in turn: the text is whole or there is none.
TEST(JsonText, NoMemoryGivesNoTextNeverABrokenOne) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  JsonPtr v = sample();
  const std::string whole = take(json_dumps(v.get(), JSON_SORT_KEYS));
  long nulls = 0;
  for (long n = 1;; ++n) {
    host_fault_alloc_fail_at(n);
    char *text;
    {
      host_ta_scope ta;
      text = tz_json_dumps(v.get(), JSON_SORT_KEYS);
    }
    bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    std::string got = take(text);
    if (!reached) {
      EXPECT_EQ(got, whole);
      break;
    }
    if (got == "<null>") {
      ++nulls;
    } else {
      EXPECT_EQ(got, whole) << "allocation " << n;
    }
  }
  EXPECT_GT(nulls, 0);
}

// Runs a read with the nth allocation of the TA failing; the value read as
// compact text ("<null>": none), and whether that allocation was reached.
template <typename Read>
std::string read_failing(long n, bool *reached, Read read) {
  host_fault_alloc_fail_at(n);
  json_t *v;
  {
    host_ta_scope ta;
    v = read();
  }
  *reached = host_fault::alloc_fail_at == 0;
  host_faults_reset();
  std::string text = v ? take(json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY)) : "<null>";
  json_decref(v);
  return text;
}

TEST(JsonText, NoMemoryReadsNothingNeverACutString) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  tz_json_count_failures();
  const std::string text = "{\"TestRequest\":{\"testcase\":\"dm_sd_unit_test\"}}";
  JsonPtr encoded(jose_b64_enc(text.data(), text.size()));
  long cut_by_library = 0, nulls = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool reached = false, reached_b64 = false, reached_library = false;
    const std::string got =
        read_failing(n, &reached, [&] { return tz_json_library_loadb(text.c_str(), text.size(), 0); });
    bool reached_quick = false;
    const std::string quick = read_failing(n, &reached_quick, [&] { return tz_json_loads(text.c_str(), 0); });
    const std::string got_b64 = read_failing(n, &reached_b64, [&] { return tz_b64_dec_load(encoded.get()); });
    const std::string library = read_failing(n, &reached_library, [&] { return json_loads(text.c_str(), 0, nullptr); });
    if (library != "<null>" && library != text) ++cut_by_library;
    for (const std::string &g : {got, got_b64, quick}) {
      if (g == "<null>") ++nulls; else EXPECT_EQ(g, text);
    }
    if (!reached && !reached_b64) break;
  }
  json_set_alloc_funcs(std::malloc, std::free);
  EXPECT_GT(nulls, 0);
  // What the readers guard against: the library's parser goes on with a
  // character dropped when its token buffer cannot grow.
  EXPECT_GT(cut_by_library, 0);
}

}  // namespace
