// "TestRequest": the TA's built-in tests, one named test or all of them, each
// an operation that returns 0 when it passes. The request and its answer are
// plain JSON; the outcome is only "pass" or "fail" in the answer.
#include <jansson.h>

#include <cstdint>
#include <cstring>

#include "handlers/handlers.h"
#include "handlers/self_test.h"
#include "otrp/otrp.h"
#include "platform/fts.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/sfs.h"
#include "platform/tm.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {

// The allocation mode of a command that carries a heap region.
constexpr int32_t kBufferHeapMode = 1;

int32_t self_test_main() { return tz_crypto_self_test(); }

// The buffer heap's own test, when the buffer heap is what allocates.
int32_t heap_mem_test() { return mem_get_alloc_mode() == kBufferHeapMode ? heap_test() : 0; }

struct test_entry {
  const char *name;
  int32_t (*run)();
};

const test_entry testList[] = {
    {"jose_test", [] { return static_cast<int32_t>(jose_test()); }},
    {"mbedtls test", self_test_main},
    {"fts_test", [] { return static_cast<int32_t>(fts_test()); }},
    {"heap test ", heap_mem_test},
    {"time_unit_test", [] { return static_cast<int32_t>(time_utils_test()); }},
    {"dm_sd_unit_test", [] { return static_cast<int32_t>(dm_test()); }},
    {"reset", [] { return static_cast<int32_t>(sfs_reset_file()); }},
};
const size_t list_size = sizeof testList / sizeof testList[0];
static_assert(list_size == 7, "seven built-in tests");

// Runs what the testcase names; true when it passed.
bool run_testcase(const char *testcase) {
  if (std::strncmp(testcase, "all", 3) == 0) {
    int32_t combined = 0;
    for (const test_entry &t : testList) combined |= t.run();
    return combined == 0;
  }
  // The first name that begins with the testcase ("" matches the first).
  const size_t n = std::strlen(testcase);
  for (const test_entry &t : testList) {
    if (std::strncmp(t.name, testcase, n) == 0) return t.run() == 0;
  }
  return false;
}

}  // namespace

int test_handle_message(json_t *msg, cmd_buffer *buf) {
  json_t *testcase = nullptr;
  bool passed = false;
  if (!json_is_object(msg)) {
    TZ_ERR("request is not json object");
  } else {
    testcase = json_object_get(msg, "testcase");
    if (!json_is_string(testcase)) {
      TZ_ERR("testcase is NULL");
    } else {
      passed = run_testcase(json_string_value(testcase));
    }
  }
  // {"TestResponse": {"ver", "status", "testcase"}}, members in this order.
  JsonPtr inner(json_object());
  JsonPtr rsp(json_object());
  char *text = nullptr;
  if (inner && rsp && json_object_set_new(inner.get(), "ver", json_string("1.0")) == 0 &&
      json_object_set_new(inner.get(), "status", json_string(passed ? "pass" : "fail")) == 0 &&
      (!testcase || json_object_set(inner.get(), "testcase", testcase) == 0) &&
      json_object_set(rsp.get(), "TestResponse", inner.get()) == 0) {
    text = tz_json_dumps(rsp.get(), 0);
  }
  if (text) {
    otrp_write_response(buf, text);
    return 0;
  }
  // Without memory for the answer the fixed "fail" answer is written as it is.
  TZ_ERR("compose test response fail");
  static const char kFail[] = "{\"TestResponse\": {\"ver\": \"1.0\", \"status\": \"fail\"}}";
  if (buf && buf->data && buf->size >= sizeof kFail) std::memcpy(buf->data, kFail, sizeof kFail);
  return 0;
}
