// Authorisation tokens for the tests: compact JWTs signed RS256 with the
// token key's test fixture (or any other key), made with the JOSE library and
// OpenSSL, independent of the code under test. Header-only.
#pragma once
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jws.h>
#include <jose/openssl.h>
}
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device_fixture.h"
#include "platform/dev.h"

namespace token_test {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// The private half of the built-in token key (test fixture).
inline EVP_PKEY *token_key() {
  static std::unique_ptr<EVP_PKEY, PkeyFree> key([] {
    const std::string pem =
        read_file(std::string(QUORLAN_SOURCE_DIR) + "/tests/fixtures/keys/token_key_TEST_ONLY.key.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  }());
  return key.get();
}

inline std::string b64(const std::string &bytes) {
  json_t *enc = jose_b64_enc(bytes.data(), bytes.size());
  std::string s = enc ? json_string_value(enc) : "";
  json_decref(enc);
  return s;
}

// "protected.payload.signature" of the claims text, signed RS256 with `key`.
inline std::string token_of_text(const std::string &claims_text, EVP_PKEY *key) {
  json_t *jws = json_pack("{s:s}", "payload", b64(claims_text).c_str());
  json_t *sig = json_pack("{s:{s:s,s:s}}", "protected", "alg", "RS256", "typ", "JWT");
  json_t *jwk = jose_openssl_jwk_from_EVP_PKEY(nullptr, key);
  const bool ok = jwk && jose_jws_sig(nullptr, jws, sig, jwk);
  std::string out;
  if (ok) {
    out = std::string(json_string_value(json_object_get(jws, "protected"))) + "." +
          json_string_value(json_object_get(jws, "payload")) + "." +
          json_string_value(json_object_get(jws, "signature"));
  }
  json_decref(jwk);
  json_decref(sig);
  json_decref(jws);
  return out;
}

inline std::string token(json_t *claims, EVP_PKEY *key = nullptr) {
  char *text = json_dumps(claims, JSON_COMPACT);
  std::string t = token_of_text(text ? text : "", key ? key : token_key());
  std::free(text);
  return t;
}

// This device's CPU identifier ("" when it cannot be read).
inline std::string cpuid() {
  char id[64] = {0};
  uint32_t len = 0;
  if (dev_get_cpuid(id, &len) != 0 || len >= sizeof id) return "";
  return std::string(id, len);
}

}  // namespace token_test
