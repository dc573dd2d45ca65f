// The security-domain handlers where the platform heap runs out under them:
// whichever allocation fails, the buffer holds a well-formed answer (the
// signed response or a default error response), nothing is released twice or
// left behind (the sanitizer build checks), and an answer with code 0 means
// the change is really in the database and its files.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
}
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../entry/entry_support.h"
#include "../otrp/test_pki.h"
#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "store/db.h"
#include "store/km.h"

namespace {

using pki::Cert;
using pki::Json;

const char kProdCa[] = "Orvane TAM Prod CA1";
const char kTamid[] = "tam.orvane.example";

struct World {
  Cert root, leaf, tee, sp;
  World() {
    root = pki::make_cert(pki::subject_cn(kProdCa, true), pki::key(0), nullptr);
    pki::CertSpec tam = pki::subject_cn(kTamid);
    tam.dns = {kTamid};
    leaf = pki::make_cert(tam, pki::key(1), &root);
    tee = pki::make_cert(pki::subject_cn("QSEE TEE test"), pki::key(2), nullptr);
    sp = pki::make_cert(pki::subject_cn("sp"), pki::key(3), nullptr);
  }
};

World &world() {
  static World w;
  return w;
}

std::string dumps(json_t *v) {
  char *t = json_dumps(v, JSON_SORT_KEYS);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

// The content as a JWE to the TEE's key (RSA1_5, as the JOSE library makes it).
json_t *content_jwe(json_t *content) {
  Json pub(pki::jwk_of(world().tee.key));
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
  json_object_set_new(pub.get(), "alg", json_string("RSA1_5"));
  std::string text = dumps(content);
  json_t *jwe = json_object();
  if (!jose_jwe_enc(nullptr, jwe, nullptr, pub.get(), text.data(), text.size())) {
    json_decref(jwe);
    return nullptr;
  }
  return jwe;
}

struct Message {
  const char *response_name;
  const char *tbs_name;
  int (*handler)(json_t *, cmd_buffer *);
};
const Message kCreate{"CreateSDResponse", "CreateSDTBSRequest", OTrPHandleCreateSDRequest};
const Message kUpdate{"UpdateSDResponse", "UpdateSDTBSRequest", OTrPHandleUpdateSDRequest};
const Message kDelete{"DeleteSDResponse", "DeleteSDTBSRequest", OTrPHandleDeleteSDRequest};

class SdHandlerTest : public EntryTest {
 protected:
  std::vector<uint8_t> mem_ = std::vector<uint8_t>(1 << 20);
  cmd_buffer buf_{mem_.data(), static_cast<uint32_t>(mem_.size())};

  void SetUp() override {
    EntryTest::SetUp();
    otrp_set_tamid(nullptr);
    ec_set_env(0);
    dm_data_base_deinit();
    World &w = world();
    ASSERT_EQ(km_save_tam_root_crt(kProdCa, reinterpret_cast<const uint8_t *>(w.root.pem.c_str()),
                                   static_cast<uint32_t>(w.root.pem.size() + 1)), 0);
    std::string key = pki::private_pem(w.tee.key);
    ASSERT_EQ(km_save_tee_key(reinterpret_cast<const uint8_t *>(key.c_str()),
                              static_cast<uint32_t>(key.size() + 1)), 0);
    ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(w.tee.pem.c_str()),
                              static_cast<uint32_t>(w.tee.pem.size() + 1)), 0);
  }
  void TearDown() override {
    host_faults_reset();
    dm_data_base_deinit();
    otrp_set_tamid(nullptr);
    EntryTest::TearDown();
  }

  static std::string did() {
    uint8_t id[32];
    EXPECT_EQ(km_get_tee_did(id), 0);
    return pki::b64url(std::string(reinterpret_cast<char *>(id), sizeof id));
  }

  // A fresh request of the message with this content: a new nonce, the hash
  // of the device state as it is now, signed by the TAM.
  static Json request(const Message &m, json_t *content) {
    otrp_set_tamid(my_strdup(kTamid));
    Json nonce(otrp_generate_nonce());
    Json wrapped(json_pack("{s:o}", "dsi", otrp_generate_dsi()));
    std::string text = dumps(wrapped.get());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    std::string hash = pki::b64url(std::string(reinterpret_cast<char *>(digest), sizeof digest));
    json_object_set_new(content, "did", json_string(did().c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamid));
    Json payload(json_pack("{s:{s:s, s:s, s:s, s:b, s:s, s:O, s:o}}", m.tbs_name, "ver", "2.0", "rid",
                           "r-1", "tid", "t-1", "nextdsi", 0, "dsihash", hash.c_str(), "nonce",
                           nonce.get(), "content", content_jwe(content)));
    return Json(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
  }

  // Runs the handler with the nth platform allocation failing (0: none).
  // *fired tells whether that allocation was reached.
  Json run(const Message &m, json_t *content, long nth, int *rc, bool *fired) {
    Json req = request(m, content);
    tz_clear_log_cache();
    std::fill(mem_.begin(), mem_.end(), 0xA5);
    host_fault_alloc_fail_at(nth);
    *rc = m.handler(req.get(), &buf_);
    *fired = nth > 0 && host_fault::alloc_fail_at == 0;
    host_faults_reset();
    EXPECT_NE(std::find(mem_.begin(), mem_.end(), 0), mem_.end()) << "no NUL in the buffer";
    return Json(json_loads(reinterpret_cast<char *>(mem_.data()), 0, nullptr));
  }

  // Sweeps the failing allocation over the whole handler. make() gives the
  // content of round n (and prepares the database for it); check(n, rc)
  // checks the database after a round that answered rc.
  void sweep(const Message &m, const std::function<Json(long)> &make,
             const std::function<void(long, int)> &check) {
    int passes = 0, refusals = 0;
    for (long n = 1; n < 3000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      Json content = make(n);
      int rc = -1;
      bool fired = false;
      Json answer = run(m, content.get(), n, &rc, &fired);
      if (!answer) {
        EXPECT_EQ(mem_[0], 0) << "the buffer holds neither JSON nor an empty text";
        EXPECT_NE(rc, 0);
      } else if (json_t *jws = json_object_get(answer.get(), m.response_name)) {
        EXPECT_TRUE(json_is_string(json_object_get(jws, "signature")));
        EXPECT_EQ(json_object_get(answer.get(), "err-log") != nullptr, rc != 0);
      } else {
        json_t *status = json_object_get(answer.get(), "status");
        ASSERT_TRUE(json_is_object(status)) << dumps(answer.get());
        EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
        EXPECT_NE(rc, 0);
      }
      check(n, rc);
      if (rc == 0) ++passes; else ++refusals;
      if (!fired) break;
    }
    RecordProperty("rounds", passes + refusals);
    EXPECT_GT(refusals, 0);
    EXPECT_GT(passes, 0);
  }
};

std::string nth(const char *prefix, long n) { return prefix + std::to_string(n); }

TEST_F(SdHandlerTest, CreateUnderHeapExhaustion) {
  std::string pem = world().sp.pem;
  sweep(
      kCreate,
      [&](long n) {
        // A new SP each round, so every round makes an AIK.
        return Json(json_pack("{s:s, s:s, s:s}", "spid", nth("sp", n).c_str(), "sdid",
                              nth("sd", n).c_str(), "spcert", pem.c_str()));
      },
      [&](long n, int rc) {
        std::string sp = nth("sp", n), sd = nth("sd", n);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(sd.c_str(), sp.c_str(), kTamid), 1);
          spcert_record *c = dm_get_spcert(sd.c_str(), sp.c_str(), kTamid);
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(dm_is_spcert_exist(c->name, sd.c_str(), sp.c_str(), kTamid), 1);
          EXPECT_EQ(dm_is_aik_exist(sp.c_str(), kTamid), 1);
        }
      });
}

TEST_F(SdHandlerTest, UpdateUnderHeapExhaustion) {
  const std::string der = world().sp.der;
  const std::string b64 = pki::b64url(der);
  sweep(
      kUpdate,
      [&](long n) {
        otrp_set_tamid(my_strdup(kTamid));
        std::string sd = nth("sd", n);
        EXPECT_EQ(dm_creatSD(sd.c_str(), "sp", kTamid), 0);
        return Json(json_pack("{s:s, s:s, s:{s:s, s:s}}", "spid", "sp", "sdid", sd.c_str(), "changes",
                              "newsdid", nth("renamed", n).c_str(), "spcert", b64.c_str()));
      },
      [&](long n, int rc) {
        std::string renamed = nth("renamed", n);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(nth("sd", n).c_str(), "sp", kTamid), 0);
          spcert_record *c = dm_get_spcert(renamed.c_str(), "sp", kTamid);
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(dm_is_spcert_exist(c->name, renamed.c_str(), "sp", kTamid), 1);
        }
      });
}

TEST_F(SdHandlerTest, DeleteUnderHeapExhaustion) {
  const uint8_t image[] = {7, 7, 7};
  sweep(
      kDelete,
      [&](long n) {
        otrp_set_tamid(my_strdup(kTamid));
        std::string sd = nth("sd", n), ta = nth("ta", n);
        EXPECT_EQ(dm_creatSD(sd.c_str(), "sp", kTamid), 0);
        EXPECT_EQ(dm_install_ta(image, sizeof image, ta.c_str(), 1, sd.c_str(), "sp", kTamid), 0);
        return Json(json_pack("{s:s, s:b}", "sdid", sd.c_str(), "deletetas", 1));
      },
      [&](long n, int rc) {
        std::string sd = nth("sd", n), ta = nth("ta", n);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(sd.c_str(), "sp", kTamid), 0);
          EXPECT_EQ(dm_is_ta_exist(ta.c_str(), sd.c_str(), "sp", kTamid), 0);
        } else if (dm_is_sd_exist(sd.c_str(), "sp", kTamid) == 1) {
          // Refused before the operation: the SD keeps its TA and its file.
          EXPECT_EQ(dm_is_ta_exist(ta.c_str(), sd.c_str(), "sp", kTamid), 1);
        }
      });
}

}  // namespace
