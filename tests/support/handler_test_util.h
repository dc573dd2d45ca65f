// Helpers shared by the envelope and handler tests: one test PKI (a production
// TAM root CA, a TAM certificate naming the TAM in its subjectAltName, an
// impostor root of the same name, the TEE's certificate, an SP certificate),
// a device provisioned with it, a command buffer for the handler's answer,
// and the freshness members a TAM puts in a request. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jws.h>
}
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../entry/entry_support.h"
#include "../otrp/test_pki.h"
#include "entry/otrp_err.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "otrp_test_util.h"
#include "platform/dev.h"
#include "store/db.h"
#include "store/km.h"

namespace handler_test {

constexpr char kProdCa[] = "Orvane TAM Prod CA1";
constexpr char kTamId[] = "tam.orvane.example";

// Keys: 0 root CA, 1 TAM, 2 TEE, 3 SP, 4 impostor root CA; 5 and above are
// free for a test's own use.
struct World {
  pki::Cert root, leaf, tee, sp, impostor_root, impostor_leaf;
  World() {
    root = pki::make_cert(pki::subject_cn(kProdCa, true), pki::key(0), nullptr);
    pki::CertSpec tam = pki::subject_cn(kTamId);
    tam.dns = {kTamId};
    leaf = pki::make_cert(tam, pki::key(1), &root);
    tee = pki::make_cert(pki::subject_cn("QSEE TEE test"), pki::key(2), nullptr);
    sp = pki::make_cert(pki::subject_cn("sp"), pki::key(3), nullptr);
    impostor_root = pki::make_cert(pki::subject_cn(kProdCa, true), pki::key(4), nullptr);
    impostor_leaf = pki::make_cert(tam, pki::key(1), &impostor_root);
  }
};

inline World &world() {
  static World w;
  return w;
}

inline void save_root(const pki::Cert &ca, const char *name = kProdCa) {
  ASSERT_EQ(km_save_tam_root_crt(name, reinterpret_cast<const uint8_t *>(ca.pem.c_str()),
                                 static_cast<uint32_t>(ca.pem.size() + 1)),
            0);
}

// The device as the factory leaves it: the TAM root CA, the TEE key and the
// TEE certificate of the world.
inline void provision_world() {
  World &w = world();
  save_root(w.root);
  std::string key = pki::private_pem(w.tee.key);
  ASSERT_EQ(km_save_tee_key(reinterpret_cast<const uint8_t *>(key.c_str()), static_cast<uint32_t>(key.size() + 1)),
            0);
  ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(w.tee.pem.c_str()),
                            static_cast<uint32_t>(w.tee.pem.size() + 1)),
            0);
}

// A content JWE to the TEE's key (or `to`), RSA1_5 as the JOSE library makes it.
inline json_t *content_jwe(json_t *content, EVP_PKEY *to = nullptr) {
  return otrp_test::jwe_to(content, to ? to : world().tee.key);
}

using pki::b64_text;
using pki::decrypt_oaep;

// The decrypted content of a signed answer {response_name: JWS} whose TBS
// response is tbs_response_name: the TEE signature checked, the header of the
// request ("ver" "2.0", "rid" "r-1", "tid" "t-1") checked, the content
// decrypted with the TAM's key. Null when any of it fails.
inline pki::Json open_signed_answer(json_t *answer, const char *response_name, const char *tbs_response_name) {
  json_t *jws = json_object_get(answer, response_name);
  EXPECT_NE(jws, nullptr) << response_name;
  if (!jws) return pki::Json();
  pki::Json pub(pki::jwk_of(world().tee.key));
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
  EXPECT_TRUE(jose_jws_ver(nullptr, jws, nullptr, pub.get(), false));
  pki::Json doc(jose_b64_dec_load(json_object_get(jws, "payload")));
  json_t *tbs = json_object_get(doc.get(), tbs_response_name);
  EXPECT_NE(tbs, nullptr) << tbs_response_name;
  if (!tbs) return pki::Json();
  EXPECT_STREQ(json_string_value(json_object_get(tbs, "ver")), "2.0");
  EXPECT_STREQ(json_string_value(json_object_get(tbs, "rid")), "r-1");
  EXPECT_STREQ(json_string_value(json_object_get(tbs, "tid")), "t-1");
  std::string text = decrypt_oaep(json_object_get(tbs, "content"), pki::key(1));
  return pki::Json(json_loads(text.c_str(), 0, nullptr));
}

// The "dsihash" of the device state as it stands now.
inline std::string current_dsihash() {
  pki::Json wrap(json_object());
  json_object_set_new(wrap.get(), "dsi", otrp_generate_dsi());
  return otrp_test::b64_sha256(otrp_test::dumps(wrap.get()));
}

// The device identifier as the device gives it ("" when it cannot).
inline std::string did() {
  pki::Json d(otrp_get_did());
  return d ? json_string_value(d.get()) : "";
}

// A fresh device with the TA started, every OTrP state (TAM identifier,
// environment, next-DSI flag, database) reset, and a command buffer of 1 MiB
// for a handler's answer.
class HandlerTest : public EntryTest {
 protected:
  std::vector<uint8_t> mem_ = std::vector<uint8_t>(1 << 20);
  cmd_buffer buf_{mem_.data(), static_cast<uint32_t>(mem_.size())};

  void SetUp() override {
    EntryTest::SetUp();
    otrp_test::reset_otrp_state();
  }
  void TearDown() override {
    host_faults_reset();
    otrp_test::reset_otrp_state();
    EntryTest::TearDown();
  }
  // Fills the buffer with a non-NUL pattern before a run.
  void scrub_buffer() { std::fill(mem_.begin(), mem_.end(), 0xA5); }
  // True when the buffer holds a NUL somewhere (its text ends in it).
  bool buffer_terminated() const { return std::find(mem_.begin(), mem_.end(), 0) != mem_.end(); }
  // The buffer's text parsed (null when it holds no JSON text).
  pki::Json answer() const { return pki::Json(json_loads(reinterpret_cast<const char *>(mem_.data()), 0, nullptr)); }
  static std::string log() { return otrp_test::log_cache(); }
};

// The same, provisioned with the world.
class ProvisionedTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    provision_world();
    tz_clear_log_cache();
  }
};

}  // namespace handler_test
