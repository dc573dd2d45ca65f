// The provisioning handlers where the platform heap runs out under them: at
// every allocation of a key insert and of a key prepare the buffer still
// holds a well-formed answer (the handler's own response, as far as it was
// built, or the default error response) whose outcome agrees with the
// handler's code. The insert is built as the factory builds it
// (provisioning_util.h), signed with the test half of the production
// verification key.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "handler_test_util.h"
#include "handlers/handlers.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "provisioning_util.h"
#include "store/km.h"

namespace {

using pki::Json;

class ProvisioningHandlerTest : public handler_test::HandlerTest {
 protected:

  // What a key prepare leaves behind, without generating a key: the factory
  // identifier, the project and the session key (pki key 5).
  void prepared() {
    ASSERT_EQ(otrp_set_fid("F-1", 3), 0);
    ASSERT_EQ(otrp_set_project("P-1", 3), 0);
    std::string pem = pki::private_pem(pki::key(5));
    ASSERT_EQ(km_save_session_key(reinterpret_cast<const uint8_t *>(pem.c_str()),
                                  static_cast<uint32_t>(pem.size() + 1)), 0);
  }

  // An insert request: content JWE (RSA1_5) to the session key, signed.
  static Json insert_request() {
    static const pki::Cert root =
        pki::make_cert(pki::subject_cn("Orvane TAM Prod CA1", true), pki::key(0), nullptr);
    static const pki::Cert tee = pki::make_cert(pki::subject_cn("QSEE TEE t"), pki::key(2), nullptr);
    Json req = provisioning_test::insert_request(pki::key(5), root, tee);
    EXPECT_NE(req.get(), nullptr);
    return req;
  }
};

TEST_F(ProvisioningHandlerTest, InsertWorksWithoutFaults) {
  prepared();
  Json req = insert_request();
  EXPECT_EQ(OTrPHandleInsertTEEKeyRequest(req.get(), &buf_), 0);
  Json a = answer();
  json_t *inner = json_object_get(a.get(), "InsertTEEKeyResponse");
  ASSERT_NE(inner, nullptr);
  Json receipt(jose_b64_dec_load(json_object_get(inner, "payload")));
  EXPECT_STREQ(json_string_value(json_object_get(receipt.get(), "status")), "pass");
  EXPECT_EQ(km_is_key_exist(), 1);
}

TEST_F(ProvisioningHandlerTest, InsertWithoutSessionKeyAnswersFailAndSaysTheKeyWasNotRemoved) {
  prepared();
  ASSERT_EQ(km_delete_session_key(), 0);
  Json req = insert_request();
  tz_clear_log_cache();
  EXPECT_EQ(OTrPHandleInsertTEEKeyRequest(req.get(), &buf_), ERR_GENERAL_ERROR);
  Json a = answer();
  json_t *inner = json_object_get(a.get(), "InsertTEEKeyResponse");
  ASSERT_NE(inner, nullptr);
  Json receipt(jose_b64_dec_load(json_object_get(inner, "payload")));
  EXPECT_STREQ(json_string_value(json_object_get(receipt.get(), "status")), "fail");
  std::string log = otrp_test::log_cache();
  EXPECT_NE(log.find("get jwk of seesion "), std::string::npos) << log;
  // the removal fails where it is tried and in the handler that asked for it
  EXPECT_NE(log.find("[ERR]otrp_delete_session_key:"), std::string::npos) << log;
  size_t handler_line = log.find("[ERR]OTrPHandleInsertTEEKeyRequest:", log.find("[ERR]otrp_delete_session_key:"));
  ASSERT_NE(handler_line, std::string::npos) << log;
  EXPECT_NE(log.find("otrp delete session key fail", handler_line), std::string::npos) << log;
  EXPECT_EQ(km_is_key_exist(), 0);
}

// The keys are stored, but without the project no receipt can be made: the
// answer is a failure that says why, not a default error carrying success.
TEST_F(ProvisioningHandlerTest, InsertWhoseReceiptCannotBeMadeAnswersACompositionError) {
  prepared();
  ASSERT_EQ(fts_rm("project"), 0);
  Json req = insert_request();
  tz_clear_log_cache();
  EXPECT_EQ(OTrPHandleInsertTEEKeyRequest(req.get(), &buf_), ERR_COMPOSE_MESSAGE_ERROR);
  Json a = answer();
  EXPECT_EQ(json_object_get(a.get(), "InsertTEEKeyResponse"), nullptr);
  json_t *status = json_object_get(a.get(), "status");
  EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
  EXPECT_STREQ(json_string_value(json_object_get(status, "error-code")), "ERR_COMPOSE_MESSAGE_ERROR");
  EXPECT_STREQ(json_string_value(json_object_get(a.get(), "rid")), "r-1");
  const char *err_log = json_string_value(json_object_get(a.get(), "err-log"));
  ASSERT_NE(err_log, nullptr);
  EXPECT_NE(otrp_test::flat(err_log).find("get project string fail"), std::string::npos) << err_log;
  EXPECT_EQ(km_is_key_exist(), 1);
}

TEST_F(ProvisioningHandlerTest, InsertUnderHeapExhaustionAnywhere) {
  int receipts = 0, defaults = 0;
  for (long n = 1; n <= 160; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    prepared();
    Json req = insert_request();
    host_fault_alloc_fail_at(n);
    int rc = OTrPHandleInsertTEEKeyRequest(req.get(), &buf_);
    host_faults_reset();
    Json a = answer();
    if (!a) {
      EXPECT_EQ(mem_[0], 0);
      continue;
    }
    ASSERT_TRUE(json_is_object(a.get()));
    json_t *inner = json_object_get(a.get(), "InsertTEEKeyResponse");
    if (inner) {
      ++receipts;
      json_t *payload = json_object_get(inner, "payload");
      if (payload) {
        Json receipt(jose_b64_dec_load(payload));
        EXPECT_STREQ(json_string_value(json_object_get(receipt.get(), "status")), rc == 0 ? "pass" : "fail");
      }
    } else if (json_object_get(a.get(), "status")) {
      ++defaults;
    } else {
      // a receipt response that could be built only in part
      EXPECT_LE(json_object_size(a.get()), 1u);
    }
  }
  EXPECT_GT(receipts, 0);
  EXPECT_GT(defaults, 0);
}

// The same with the libraries' allocations in the platform heap too, each
// failing in turn until the handler runs out of allocations to fail.
TEST_F(ProvisioningHandlerTest, InsertUnderHeapExhaustionInTheLibraries) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  int receipts = 0, defaults = 0;
  long n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    prepared();
    Json req = insert_request();
    host_fault_alloc_fail_at(n);
    int rc;
    {
      host_ta_scope ta;
      rc = OTrPHandleInsertTEEKeyRequest(req.get(), &buf_);
    }
    bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    if (!reached) break;
    Json a = answer();
    if (!a) {
      EXPECT_EQ(mem_[0], 0) << reinterpret_cast<const char *>(mem_.data());
      continue;
    }
    ASSERT_TRUE(json_is_object(a.get()));
    json_t *inner = json_object_get(a.get(), "InsertTEEKeyResponse");
    if (inner) {
      ++receipts;
      json_t *payload = json_object_get(inner, "payload");
      if (payload) {
        Json receipt(jose_b64_dec_load(payload));
        EXPECT_STREQ(json_string_value(json_object_get(receipt.get(), "status")), rc == 0 ? "pass" : "fail");
      }
    } else if (json_object_get(a.get(), "status")) {
      ++defaults;
    } else {
      EXPECT_LE(json_object_size(a.get()), 1u);
    }
  }
  EXPECT_GT(n, 500);
  EXPECT_GT(receipts, 0);
  EXPECT_GT(defaults, 0);
}

TEST_F(ProvisioningHandlerTest, PrepareUnderHeapExhaustion) {
  // each run makes a 2048-bit key, so only the first allocations are swept
  int responses = 0;
  for (long n = 1; n <= 40; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Json req(json_pack("{s:{s:s,s:s}}", "payload", "fid", "F-2", "project", "P-2"));
    host_fault_alloc_fail_at(n);
    int rc = OTrPHandleTEEKeyPrepareRequest(req.get(), &buf_);
    host_faults_reset();
    Json a = answer();
    ASSERT_TRUE(a) << reinterpret_cast<char *>(mem_.data());
    json_t *value = json_object_get(a.get(), "TEEKeyPrepareResponse");
    if (value) {
      ++responses;
      EXPECT_EQ(json_object_get(value, "signature") != nullptr, rc == 0);
      EXPECT_EQ(json_object_get(a.get(), "err-log") != nullptr, rc != 0);
    } else {
      EXPECT_NE(json_object_get(a.get(), "status"), nullptr);
      EXPECT_NE(rc, 0);
    }
  }
  EXPECT_GT(responses, 0);
}

}  // namespace
