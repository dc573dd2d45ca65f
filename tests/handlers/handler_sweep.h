// Handlers where memory runs out under them, the platform heap's or the JSON
// library's, at each allocation in turn: the buffer holds a well-formed answer
// (the signed response or a default error response), every line logged under
// a response-composition step is one of that message's and each of them is
// reached. A test fixture derives from HandlerSweepTest and says how a round's
// request is built. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entry/otrp_err.h"
#include "handler_test_util.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "store/db.h"

namespace handler_sweep {

using handler_test::kTamId;
using pki::Json;

using Texts = std::map<std::string, std::set<std::string>>;

struct Message {
  const char *response_name;
  const char *tbs_name;
  int (*handler)(json_t *, cmd_buffer *);
  // The lines each response-composition step of the message may log.
  Texts compose;
};

// The "[ERR]<name>:<line> <text>" lines of a log as (name, text) pairs.
inline std::vector<std::pair<std::string, std::string>> err_lines(const std::string &log) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string tag = "[ERR]";
  for (size_t at = log.find(tag); at != std::string::npos;) {
    const size_t next = log.find(tag, at + tag.size());
    const std::string line = log.substr(at + tag.size(), next == std::string::npos ? std::string::npos
                                                                                    : next - at - tag.size());
    const size_t colon = line.find(':'), blank = line.find(' ');
    if (colon != std::string::npos && blank != std::string::npos && colon < blank)
      out.emplace_back(line.substr(0, colon), line.substr(blank + 1));
    at = next;
  }
  return out;
}

// Round numbers of the JSON sweep start here.
constexpr long kJsonRounds = 100000;

// Where the memory runs out: the platform heap, or the JSON library's
// allocations (which stay libc's, as the JOSE library needs).
enum class Heap { platform, json };

inline long g_json_fail_at = 0;  // countdown to the failing JSON allocation; 0 off
inline void *json_malloc_failing(size_t n) {
  if (g_json_fail_at > 0 && --g_json_fail_at == 0) return nullptr;
  return std::malloc(n);
}

class HandlerSweepTest : public handler_test::ProvisionedTest {
 protected:
  void SetUp() override {
    ProvisionedTest::SetUp();
    json_set_alloc_funcs(json_malloc_failing, std::free);
  }
  void TearDown() override {
    g_json_fail_at = 0;
    json_set_alloc_funcs(std::malloc, std::free);
    ProvisionedTest::TearDown();
  }

  // The request of round content: what the message's test sends.
  virtual Json build_request(const Message &m, json_t *content) = 0;

  // Runs the handler with the nth platform allocation failing (0: none).
  // *fired tells whether that allocation was reached.
  Json run(const Message &m, Heap heap, json_t *content, long nth, int *rc, bool *fired) {
    Json req = build_request(m, content);
    tz_clear_log_cache();
    scrub_buffer();
    if (heap == Heap::platform)
      host_fault_alloc_fail_at(nth);
    else
      g_json_fail_at = nth;
    *rc = m.handler(req.get(), &buf_);
    *fired = nth > 0 && (heap == Heap::platform ? host_fault::alloc_fail_at == 0 : g_json_fail_at == 0);
    host_faults_reset();
    g_json_fail_at = 0;
    EXPECT_TRUE(buffer_terminated()) << "no NUL in the buffer";
    return answer();
  }

  // Sweeps the failing allocation over the whole handler, on each heap in
  // turn. make() gives the content of round r (and prepares the database for
  // it); check(r, rc) checks the database after a round that answered rc.
  // Round numbers differ between the heaps.
  void sweep(const Message &m, const std::function<Json(long)> &make,
             const std::function<void(long, int)> &check) {
    Texts seen;
    for (Heap heap : {Heap::platform, Heap::json}) sweep_heap(m, heap, make, check, &seen);
    // Memory running out reaches every composition line of the message but
    // the err-log one (its request must fail first, and only one allocation
    // fails per round).
    for (const auto &[name, texts] : m.compose) {
      for (const std::string &text : texts) {
        if (text.find("err-log") != std::string::npos) continue;
        EXPECT_EQ(seen[name].count(text), 1u) << name << " never logged: " << text;
      }
    }
  }

  void sweep_heap(const Message &m, Heap heap, const std::function<Json(long)> &make,
                  const std::function<void(long, int)> &check, Texts *seen) {
    SCOPED_TRACE(heap == Heap::platform ? "platform heap" : "JSON allocations");
    int passes = 0, refusals = 0, cut_texts = 0;
    const long base = heap == Heap::platform ? 0 : kJsonRounds;
    for (long n = 1; n < 20000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // Every round starts from an empty database, so that each runs the
      // same allocations up to the failing one.
      dm_data_base_deinit();
      otrp_set_tamid(my_strdup(kTamId));
      Json content = make(base + n);
      int rc = -1;
      bool fired = false;
      Json answer = run(m, heap, content.get(), n, &rc, &fired);
      if (!answer && heap == Heap::json && mem_[0] != 0) {
        // The JSON library's serialiser goes on after its output could not
        // grow in the middle of a member name, and hands back a text with
        // that name cut: a fault of the library, not of the handler.
        ++cut_texts;
      } else if (!answer) {
        EXPECT_EQ(mem_[0], 0) << "the buffer holds neither JSON nor an empty text: "
                              << std::string(reinterpret_cast<char *>(mem_.data()), 300);
        EXPECT_NE(rc, 0);
      } else if (json_t *jws = json_object_get(answer.get(), m.response_name)) {
        EXPECT_TRUE(json_is_string(json_object_get(jws, "signature")));
        EXPECT_EQ(json_object_get(answer.get(), "err-log") != nullptr, rc != 0);
      } else {
        json_t *status = json_object_get(answer.get(), "status");
        ASSERT_TRUE(json_is_object(status)) << otrp_test::dumps(answer.get());
        EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
        EXPECT_NE(rc, 0);
      }
      for (const auto &[name, text] : err_lines(log())) {
        auto step = m.compose.find(name);
        if (step == m.compose.end()) continue;
        EXPECT_EQ(step->second.count(text), 1u) << name << ": " << text;
        (*seen)[name].insert(text);
      }
      check(base + n, rc);
      if (rc == 0) ++passes; else ++refusals;
      if (!fired) break;
    }
    RecordProperty(heap == Heap::platform ? "platform_rounds" : "json_rounds", passes + refusals);
    RecordProperty(heap == Heap::platform ? "platform_cut_texts" : "json_cut_texts", cut_texts);
    EXPECT_GT(refusals, 0);
    EXPECT_GT(passes, 0);
  }
};


}  // namespace handler_sweep
