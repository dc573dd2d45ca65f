// The device-state handler where the platform fails under it: an unreadable
// trusted clock refuses every TAM certificate, and platform-heap exhaustion
// at any allocation still leaves a well-formed answer in the buffer (the
// signed response or the code-24 default error response), never a crash.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}

#include <algorithm>
#include <string>
#include <vector>

#include "entry/otrp_err.h"
#include "handler_test_util.h"
#include "handlers/handlers.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "store/km.h"

namespace {

using handler_test::world;
using otrp_test::flat;
using pki::Json;

class DeviceStateHandlerTest : public handler_test::ProvisionedTest {
 protected:
  static Json request() {
    Json payload(json_pack("{s:{s:s,s:s,s:s}}", "GetDeviceTEEStateTBSRequest", "ver", "2.0",
                           "rid", "r-1", "tid", "t-1"));
    return Json(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
  }

  // Runs the handler on a new request; the answer parsed (null when the
  // buffer holds no JSON text).
  // in_ta: the handler runs as the TA does under the runtime, so that the
  // libraries' allocations come from the platform heap as well.
  Json run(int *rc, bool in_ta = false) {
    Json req = request();
    tz_clear_log_cache();
    scrub_buffer();
    if (in_ta) {
      host_ta_scope ta;
      *rc = OTrPHandleGetDeviceStateRequest(req.get(), &buf_);
    } else {
      *rc = OTrPHandleGetDeviceStateRequest(req.get(), &buf_);
    }
    return answer();
  }

  static bool is_default_error(json_t *answer) {
    json_t *status = json_object_get(answer, "status");
    return json_is_object(status) &&
           json_equal(json_object_get(status, "error-code"), Json(json_string("ERR_COMPOSE_MESSAGE_ERROR")).get()) &&
           json_object_get(answer, "GetDeviceTEEStateResponse") == nullptr;
  }
};

TEST_F(DeviceStateHandlerTest, UnreadableClockRefusesTheTam) {
  host_fault_clock(true);
  int rc = -1;
  Json answer = run(&rc);
  EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(is_default_error(answer.get()));
  EXPECT_EQ(json_object_get(answer.get(), "rid"), nullptr);
  std::string log = flat(cache_text());
  EXPECT_NE(log.find("x509 verfy fail "), std::string::npos);
  EXPECT_NE(log.find("verfy certificate fail"), std::string::npos);
  EXPECT_NE(log.find("[ERR]OTrPHandleGetDeviceStateRequest:"), std::string::npos);
  EXPECT_NE(log.find("request identity is invalid"), std::string::npos);
  EXPECT_EQ(log.find("varify siganature fail"), std::string::npos);

  host_fault_clock(false);
  answer = run(&rc);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(answer);
  EXPECT_NE(json_object_get(answer.get(), "GetDeviceTEEStateResponse"), nullptr);
}

TEST_F(DeviceStateHandlerTest, SignedAnswerNamesOnlyItsJws) {
  int rc = -1;
  Json answer = run(&rc);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_object_size(answer.get()), 1u);
  json_t *jws = json_object_get(answer.get(), "GetDeviceTEEStateResponse");
  Json doc(jose_b64_dec_load(json_object_get(jws, "payload")));
  json_t *tbs = json_object_get(doc.get(), "GetDeviceTEEStateTBSResponse");
  ASSERT_NE(tbs, nullptr);
  EXPECT_TRUE(json_is_true(json_object_get(tbs, "signerreq")));
  EXPECT_STREQ(json_string_value(json_object_get(tbs, "status")), "pass");
  EXPECT_STREQ(json_string_value(json_object_get(tbs, "rid")), "r-1");
  EXPECT_TRUE(json_is_object(json_object_get(tbs, "content")));
}

TEST_F(DeviceStateHandlerTest, HeapExhaustionAnywhereStillAnswers) {
  int signed_answers = 0, refusals = 0;
  for (long n = 1; n <= 120; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    host_fault_alloc_fail_at(n);
    int rc = -1;
    Json answer = run(&rc);
    host_faults_reset();
    // the buffer always holds a NUL-terminated text
    ASSERT_TRUE(buffer_terminated());
    if (!answer) {
      // only an empty text is allowed besides JSON
      EXPECT_EQ(mem_[0], 0);
      EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
      continue;
    }
    if (json_object_get(answer.get(), "GetDeviceTEEStateResponse")) {
      EXPECT_EQ(rc, 0);
      ++signed_answers;
    } else {
      EXPECT_TRUE(is_default_error(answer.get()));
      EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
      ++refusals;
    }
  }
  EXPECT_GT(refusals, 0);
  EXPECT_GT(signed_answers, 0);
}

// The same with every allocation of the handler in the platform heap (the
// JSON, JOSE, X.509 and C++ libraries' too), each failing in turn until the
// handler runs out of allocations to fail.
TEST_F(DeviceStateHandlerTest, HeapExhaustionInTheLibrariesStillAnswers) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  int signed_answers = 0, refusals = 0;
  long n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    host_fault_alloc_fail_at(n);
    int rc = -1;
    Json answer = run(&rc, true);
    bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    ASSERT_TRUE(buffer_terminated());
    if (!reached) break;
    if (!answer) {
      EXPECT_EQ(mem_[0], 0) << reinterpret_cast<const char *>(mem_.data()) << "\n" << cache_text();
      EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
    } else if (json_object_get(answer.get(), "GetDeviceTEEStateResponse")) {
      EXPECT_EQ(rc, 0);
      ++signed_answers;
    } else {
      EXPECT_TRUE(is_default_error(answer.get()));
      EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
      ++refusals;
    }
  }
  // far more allocations than the TA's own: the libraries' are reached
  EXPECT_GT(n, 500);
  EXPECT_GT(refusals, 100);
  EXPECT_GT(signed_answers, 0);
}

}  // namespace
