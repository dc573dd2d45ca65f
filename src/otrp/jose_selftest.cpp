// The JOSE library's self-test, in five steps: its base64url API, signing,
// encryption, a key-wrapped JWE and a JWS. Each step makes real objects with
// fresh keys, opens them again and checks the result, and checks that a
// changed object or the wrong key is refused.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jwk.h>
#include <jose/jws.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "otrp/otrp.h"
#include "platform/raii.h"
#include "platform/tz_log.h"

namespace {

const char kText[] = "quorlan JOSE self-test";

// A new key made by the library from a template, or empty.
JwkPtr gen_key(json_t *tmpl) {
  JwkPtr jwk(tmpl);
  if (!jwk || !jose_jwk_gen(nullptr, jwk.get())) return JwkPtr();
  return jwk;
}

// The text in a string member of obj with its last character changed.
bool tamper(json_t *obj, const char *member) {
  const char *v = json_string_value(json_object_get(obj, member));
  if (!v || !*v) return false;
  std::string s(v);
  s.back() = s.back() == 'A' ? 'B' : 'A';
  return json_object_set_new(obj, member, json_string(s.c_str())) == 0;
}

int b64_test() {
  static const struct {
    const char *plain, *encoded;
  } kVectors[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},     {"foo", "Zm9v"},
                  {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto &v : kVectors) {
    JsonPtr enc(jose_b64_enc(v.plain, std::strlen(v.plain)));
    if (!enc || std::strcmp(json_string_value(enc.get()), v.encoded) != 0) {
      TZ_ERR("b64 encode of \"%s\" fail", v.plain);
      return -1;
    }
    char out[16] = {};
    if (jose_b64_dec(enc.get(), out, sizeof out) != std::strlen(v.plain) || std::strcmp(out, v.plain) != 0) {
      TZ_ERR("b64 decode of \"%s\" fail", v.encoded);
      return -1;
    }
  }
  // The URL alphabet, and text that is not base64url.
  static const uint8_t kHigh[] = {0xfb, 0xff};
  JsonPtr high(jose_b64_enc(kHigh, sizeof kHigh));
  JsonPtr bad(json_string("Zm9v!"));
  if (!high || std::strcmp(json_string_value(high.get()), "-_8") != 0 || !bad ||
      jose_b64_dec(bad.get(), nullptr, 0) != SIZE_MAX) {
    TZ_ERR("b64 alphabet fail");
    return -1;
  }
  // JSON values through their compact text.
  JsonPtr doc(json_pack("{s:i}", "x", 1));
  JsonPtr dumped(doc ? jose_b64_enc_dump(doc.get()) : nullptr);
  JsonPtr loaded(dumped ? jose_b64_dec_load(dumped.get()) : nullptr);
  if (!dumped || std::strcmp(json_string_value(dumped.get()), "eyJ4IjoxfQ") != 0 || !loaded ||
      !json_equal(loaded.get(), doc.get())) {
    TZ_ERR("b64 json dump and load fail");
    return -1;
  }
  return 0;
}

// A flattened JWS of kText signed with jwk (its algorithm from the key), or null.
json_t *sign_text(json_t *jwk) {
  JsonPtr jws(json_pack("{s:o}", "payload", jose_b64_enc(kText, sizeof kText - 1)));
  if (!jws || !jose_jws_sig(nullptr, jws.get(), nullptr, jwk)) return nullptr;
  return jws.release();
}

// Signs with the key, verifies with verify_key, and checks that a changed
// payload and another key are refused.
int sign_and_verify(json_t *jwk, json_t *verify_key, json_t *other_key, const char *what) {
  JsonPtr jws(sign_text(jwk));
  if (!jws) {
    TZ_ERR("%s sign fail", what);
    return -1;
  }
  if (!jose_jws_ver(nullptr, jws.get(), nullptr, verify_key, false)) {
    TZ_ERR("%s verify fail", what);
    return -1;
  }
  char out[sizeof kText] = {};
  if (jose_b64_dec(json_object_get(jws.get(), "payload"), out, sizeof out) != sizeof kText - 1 ||
      std::memcmp(out, kText, sizeof kText - 1) != 0) {
    TZ_ERR("%s payload fail", what);
    return -1;
  }
  if (jose_jws_ver(nullptr, jws.get(), nullptr, other_key, false)) {
    TZ_ERR("%s verified with another key", what);
    return -1;
  }
  if (!tamper(jws.get(), "payload") || jose_jws_ver(nullptr, jws.get(), nullptr, verify_key, false)) {
    TZ_ERR("%s verified a changed payload", what);
    return -1;
  }
  return 0;
}

// Encrypts kText to jwk, decrypts it with dec_key, and checks that a changed
// ciphertext and another key are refused.
int encrypt_and_decrypt(json_t *jwk, json_t *dec_key, json_t *other_key, json_t *rcp, const char *what) {
  JsonPtr jwe(json_object());
  if (!jwe || !jose_jwe_enc(nullptr, jwe.get(), rcp, jwk, kText, sizeof kText - 1)) {
    TZ_ERR("%s encrypt fail", what);
    return -1;
  }
  size_t len = 0;
  LibcPtr<char> pt(static_cast<char *>(jose_jwe_dec(nullptr, jwe.get(), nullptr, dec_key, &len)));
  if (!pt || len != sizeof kText - 1 || std::memcmp(pt.get(), kText, len) != 0) {
    TZ_ERR("%s decrypt fail", what);
    return -1;
  }
  len = 0;
  LibcPtr<char> wrong(static_cast<char *>(jose_jwe_dec(nullptr, jwe.get(), nullptr, other_key, &len)));
  if (wrong) {
    TZ_ERR("%s decrypted with another key", what);
    return -1;
  }
  len = 0;
  if (!tamper(jwe.get(), "ciphertext")) {
    TZ_ERR("%s has no ciphertext", what);
    return -1;
  }
  LibcPtr<char> changed(static_cast<char *>(jose_jwe_dec(nullptr, jwe.get(), nullptr, dec_key, &len)));
  if (changed) {
    TZ_ERR("%s decrypted a changed ciphertext", what);
    return -1;
  }
  return 0;
}

// Two keys of the template, or a failure.
bool two_keys(const char *tmpl, JwkPtr *a, JwkPtr *b) {
  *a = gen_key(json_loads(tmpl, 0, nullptr));
  *b = gen_key(json_loads(tmpl, 0, nullptr));
  return *a && *b;
}

// The public half of a key, or empty.
JwkPtr public_of(json_t *jwk) {
  JwkPtr pub(json_deep_copy(jwk));
  if (!pub || !jose_jwk_pub(nullptr, pub.get())) return JwkPtr();
  return pub;
}

// Signing with a shared secret (HS256).
int sign_test() {
  JwkPtr k1, k2;
  if (!two_keys(R"({"alg": "HS256"})", &k1, &k2)) {
    TZ_ERR("generate hmac key fail");
    return -1;
  }
  return sign_and_verify(k1.get(), k1.get(), k2.get(), "hmac");
}

// Content encryption under a shared key ("dir", A128CBC-HS256).
int encrypt_test() {
  JwkPtr k1, k2;
  if (!two_keys(R"({"alg": "A128CBC-HS256"})", &k1, &k2)) {
    TZ_ERR("generate content key fail");
    return -1;
  }
  JsonPtr rcp(json_pack("{s:{s:s}}", "header", "alg", "dir"));
  return encrypt_and_decrypt(k1.get(), k1.get(), k2.get(), rcp.get(), "dir");
}

struct RsaKeys {
  JwkPtr priv, other, pub;
};

bool rsa_keys(RsaKeys *k) {
  if (!two_keys(R"({"kty": "RSA", "bits": 2048})", &k->priv, &k->other)) return false;
  k->pub = public_of(k->priv.get());
  return static_cast<bool>(k->pub);
}

// A JWE whose content key is wrapped to an RSA key (RSA1_5).
int jwe_test(RsaKeys *k) {
  JsonPtr rcp(json_pack("{s:{s:s}}", "header", "alg", "RSA1_5"));
  return encrypt_and_decrypt(k->pub.get(), k->priv.get(), k->other.get(), rcp.get(), "rsa jwe");
}

// A JWS signed with an RSA key (RS256), verified with its public half.
int jws_test(RsaKeys *k) {
  if (!json_object_get(k->priv.get(), "alg") &&
      (json_object_set_new(k->priv.get(), "alg", json_string("RS256")) != 0 ||
       json_object_set_new(k->pub.get(), "alg", json_string("RS256")) != 0)) {
    TZ_ERR("mark rsa key fail");
    return -1;
  }
  return sign_and_verify(k->priv.get(), k->pub.get(), k->other.get(), "rsa jws");
}

}  // namespace

int jose_test(void) {
  if (b64_test() != 0) {
    TZ_ERR("base64 api test fail");
    return -1;
  }
  if (sign_test() != 0) {
    TZ_ERR("sign test fail");
    return -1;
  }
  if (encrypt_test() != 0) {
    TZ_ERR("encrypt test fail");
    return -1;
  }
  RsaKeys rsa;
  if (!rsa_keys(&rsa)) {
    TZ_ERR("generate rsa key fail");
    return -1;
  }
  if (jwe_test(&rsa) != 0) {
    TZ_ERR("jwe test fail");
    return -1;
  }
  if (jws_test(&rsa) != 0) {
    TZ_ERR("jws test fail");
    return -1;
  }
  return 0;
}
