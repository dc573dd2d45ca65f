// Helpers shared by the OTrP operation, envelope and handler tests: the TA's
// log cache as one text, JSON texts, base64url SHA-256, and JWEs of a content
// to a test key made with the JOSE library (independent of the code under
// test). Header-only: each test program takes what it uses.
#pragma once
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
}
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>

#include "../otrp/test_pki.h"
#include "device_fixture.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"

namespace otrp_test {

// The text with its line breaks taken out: long lines reach the log cache
// and the log file in pieces of 64 characters.
inline std::string flat(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != '\n') out += c;
  return out;
}

// The log cache as one text.
inline std::string log_cache() {
  char *text = tz_dump_log_cache();
  std::string s = flat(text ? text : "");
  tz_free(text);
  return s;
}

inline bool logged(const std::string &text) { return log_cache().find(text) != std::string::npos; }

// How often `needle` occurs in `hay` (overlapping occurrences count).
inline size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The member names of an object in their order, joined by commas.
inline std::string keys_of(json_t *obj) {
  std::string out;
  const char *key;
  json_t *v;
  json_object_foreach(obj, key, v) { out += (out.empty() ? "" : ",") + std::string(key); }
  return out;
}

// json_dumps as a string ("" when it fails).
inline std::string dumps(json_t *v, size_t flags = JSON_SORT_KEYS) {
  char *t = json_dumps(v, flags);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

inline std::string b64_sha256(const std::string &text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
  return pki::b64url(std::string(reinterpret_cast<char *>(d), sizeof d));
}

// The public JWK of a key, marked with the algorithm.
inline json_t *public_jwk(EVP_PKEY *key, const char *alg) {
  json_t *pub = pki::jwk_of(key);
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub, m);
  json_object_set_new(pub, "alg", json_string(alg));
  return pub;
}

// A JWE of the sorted text of `content` to `to` (the JOSE library's RSA1_5
// and its default content encryption); null when it cannot be made.
inline json_t *jwe_to(json_t *content, EVP_PKEY *to, const char *alg = "RSA1_5") {
  pki::Json pub(public_jwk(to, alg));
  std::string text = dumps(content);
  json_t *jwe = json_object();
  if (!jose_jwe_enc(nullptr, jwe, nullptr, pub.get(), text.data(), text.size())) {
    json_decref(jwe);
    return nullptr;
  }
  return jwe;
}

// The TA's OTrP state as a fresh start leaves it: no TAM identifier, the
// production environment, the next-DSI flag off, no database loaded.
inline void reset_otrp_state() {
  otrp_set_tamid(nullptr);
  otrp_set_nextdsi(0);
  ec_set_env(0);
  dm_data_base_deinit();
}

// A fresh device with the OTrP state reset before and after each test and an
// empty log cache.
class OtrpStateTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    reset_otrp_state();
    tz_clear_log_cache();
  }
  void TearDown() override {
    reset_otrp_state();
    DeviceFixture::TearDown();
  }
};

}  // namespace otrp_test
