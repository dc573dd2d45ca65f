// RSA-OAEP-256 key wrapping for JWEs. The JOSE library of the device has no
// RSA-OAEP, so the content-encryption key is made by the library, wrapped and
// unwrapped here with the platform RSA (OAEP with SHA-256 for hash and MGF1),
// and the content itself is encrypted and decrypted by the library
// (jose_jwe_enc_cek / jose_jwe_dec_cek). Every other key-management algorithm
// goes to the library as shipped.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jwk.h>
}
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {

constexpr std::string_view kOaep256 = "RSA-OAEP-256";
constexpr size_t kMaxModulus = 512;  // 4096-bit keys

bool names(const json_t *v, std::string_view name) {
  const char *s = json_string_value(v);
  return s && name == s;
}

// The JWK may be used for this key-management step: an RSA key, not marked for
// another algorithm, and allowing `op` when it lists its operations.
bool jwk_allows(const json_t *jwk, const char *op) {
  if (!json_is_object(jwk) || !names(json_object_get(jwk, "kty"), "RSA")) return false;
  const json_t *alg = json_object_get(jwk, "alg");
  if (alg && !names(alg, kOaep256)) return false;
  const json_t *ops = json_object_get(jwk, "key_ops");
  if (!ops) return true;
  size_t i;
  const json_t *v;
  json_array_foreach(ops, i, v) {
    if (names(v, op)) return true;
  }
  return false;
}

// Content encryption for a modulus of the given size, as the JOSE library
// chooses it for its own RSA key wrapping.
const char *enc_for_modulus(size_t bytes) {
  if (bytes < 960) return "A128CBC-HS256";
  if (bytes < 1920) return "A192CBC-HS384";
  return "A256CBC-HS512";
}

// Key length of a content-encryption algorithm, 0 when unknown.
size_t cek_length(const char *enc) {
  if (!enc) return 0;
  struct Entry {
    std::string_view name;
    size_t len;
  };
  static const Entry table[] = {{"A128CBC-HS256", 32}, {"A192CBC-HS384", 48}, {"A256CBC-HS512", 64},
                                {"A128GCM", 16},       {"A192GCM", 24},       {"A256GCM", 32}};
  for (const Entry &e : table) {
    if (e.name == enc) return e.len;
  }
  return 0;
}

// Content-encryption key JWKs ({"kty": "oct", "k": ...}) are held in JwkPtr,
// so that their bytes are cleared when they are released.
// Encrypts into `jwe` with the recipient header `header` (which names
// RSA-OAEP-256); the flattened members are added to `jwe`.
bool oaep_encrypt_into(json_t *jwe, json_t *header, json_t *jwk, const void *pt, size_t len) {
  if (!json_is_object(jwe) || !jwk_allows(jwk, "wrapKey") || (!pt && len)) return false;
  tz_rsa_key *raw_key = otrp_tz_rsa_from_jwk(jwk, false);
  if (!raw_key) return false;
  auto free_key = on_scope_exit([raw_key] { otrp_tz_rsa_wipe_free(raw_key); });
  size_t modulus = static_cast<size_t>(tz_bigint_get_bytes(raw_key->n->bi));
  if (modulus == 0 || modulus > kMaxModulus) return false;

  // The content encryption: as asked by a protected header, else by key size.
  JsonPtr prot(json_is_object(json_object_get(jwe, "protected"))
                   ? json_deep_copy(json_object_get(jwe, "protected"))
                   : json_object());
  if (!prot) return false;
  const char *enc = json_string_value(json_object_get(prot.get(), "enc"));
  if (!enc) {
    enc = enc_for_modulus(modulus);
    if (json_object_set_new(prot.get(), "enc", json_string(enc)) != 0) return false;
  }
  if (cek_length(enc) == 0) return false;

  JwkPtr cek(json_pack("{s:s}", "alg", enc));
  if (!cek || !jose_jwk_gen(nullptr, cek.get())) return false;
  const json_t *k = json_object_get(cek.get(), "k");
  size_t cek_len = jose_b64_dec(k, nullptr, 0);
  if (cek_len != cek_length(enc)) return false;
  uint8_t cek_bytes[64] = {0};
  auto wipe_cek = on_scope_exit([&cek_bytes] { secure_zero(cek_bytes, sizeof(cek_bytes)); });
  if (jose_b64_dec(k, cek_bytes, sizeof(cek_bytes)) != cek_len) return false;

  uint8_t wrapped[kMaxModulus] = {0};
  uint32_t wrapped_len = static_cast<uint32_t>(modulus);
  qsee_rsa_oaep_params params{TZ_RSA_HASH_SHA256, nullptr, 0};
  if (tz_rsa_encrypt(raw_key, TZ_RSA_PAD_OAEP, &params, cek_bytes, static_cast<uint32_t>(cek_len),
                     wrapped, &wrapped_len) != 0 ||
      wrapped_len != modulus)
    return false;

  if (json_object_set_new(jwe, "header", json_deep_copy(header)) != 0 ||
      json_object_set_new(jwe, "encrypted_key", jose_b64_enc(wrapped, wrapped_len)) != 0 ||
      json_object_set_new(jwe, "protected", prot.release()) != 0)
    return false;
  return jose_jwe_enc_cek(nullptr, jwe, cek.get(), pt, len);
}

// The recipient of `jwe` that names RSA-OAEP-256 (the JWE itself in the
// flattened form, else an element of "recipients"), or null.
const json_t *oaep_recipient(const json_t *jwe) {
  auto names_oaep = [jwe](const json_t *rcp) {
    if (names(json_object_get(json_object_get(rcp, "header"), "alg"), kOaep256)) return true;
    JsonPtr prot(tz_b64_dec_load(json_object_get(jwe, "protected")));
    return names(json_object_get(prot.get(), "alg"), kOaep256);
  };
  const json_t *rcps = json_object_get(jwe, "recipients");
  if (json_is_array(rcps)) {
    size_t i;
    const json_t *rcp;
    json_array_foreach(rcps, i, rcp) {
      if (names_oaep(rcp)) return rcp;
    }
    return nullptr;
  }
  return names_oaep(jwe) ? jwe : nullptr;
}

// The content-encryption key of an RSA-OAEP-256 recipient, unwrapped with the
// platform RSA, as an "oct" JWK; null when it cannot be unwrapped.
json_t *oaep_unwrap(json_t *jwe, const json_t *rcp, json_t *jwk) {
  if (!jwk_allows(jwk, "unwrapKey")) return nullptr;
  tz_rsa_key *raw_key = otrp_tz_rsa_from_jwk(jwk, true);
  if (!raw_key) return nullptr;
  auto free_key = on_scope_exit([raw_key] { otrp_tz_rsa_wipe_free(raw_key); });
  size_t modulus = static_cast<size_t>(tz_bigint_get_bytes(raw_key->n->bi));
  if (modulus == 0 || modulus > kMaxModulus) return nullptr;

  const json_t *ek = json_object_get(rcp, "encrypted_key");
  size_t ek_len = jose_b64_dec(ek, nullptr, 0);
  if (ek_len != modulus) return nullptr;
  uint8_t wrapped[kMaxModulus];
  if (jose_b64_dec(ek, wrapped, sizeof(wrapped)) != ek_len) return nullptr;

  JsonPtr hdr(jose_jwe_hdr(jwe, rcp));
  const char *enc = json_string_value(json_object_get(hdr.get(), "enc"));
  size_t want = cek_length(enc);
  if (want == 0) return nullptr;

  uint8_t cek_bytes[kMaxModulus] = {0};
  auto wipe_cek = on_scope_exit([&cek_bytes] { secure_zero(cek_bytes, sizeof(cek_bytes)); });
  uint32_t cek_len = sizeof(cek_bytes);
  qsee_rsa_oaep_params params{TZ_RSA_HASH_SHA256, nullptr, 0};
  if (tz_rsa_decrypt(raw_key, TZ_RSA_PAD_OAEP, &params, wrapped, static_cast<uint32_t>(ek_len),
                     cek_bytes, &cek_len) != 0 ||
      cek_len != want)
    return nullptr;

  return json_pack("{s:s,s:o}", "kty", "oct", "k", jose_b64_enc(cek_bytes, cek_len));
}

// Plaintext (a libc buffer from the JOSE library) of an RSA-OAEP-256 JWE.
void *oaep_decrypt(json_t *jwe, const json_t *rcp, json_t *jwk, size_t *ptl) {
  JwkPtr cek(oaep_unwrap(jwe, rcp, jwk));
  if (!cek) return nullptr;
  size_t len = 0;
  void *pt = jose_jwe_dec_cek(nullptr, jwe, cek.get(), &len);
  if (!pt) return nullptr;
  *ptl = len;
  return pt;
}

}  // namespace

json_t *otrp_jwe_encrypt_oaep256(json_t *jwk, const uint8_t *pt, size_t len) {
  JsonPtr jwe(json_object());
  JsonPtr header(json_pack("{s:s}", "alg", "RSA-OAEP-256"));
  if (!jwe || !header) return nullptr;
  if (!oaep_encrypt_into(jwe.get(), header.get(), jwk, pt, len)) return nullptr;
  return jwe.release();
}

uint8_t *otrp_jwe_decrypt_oaep256(json_t *jwe, json_t *jwk, size_t *len) {
  if (!jwe || !len) return nullptr;
  const json_t *rcp = oaep_recipient(jwe);
  if (!rcp) return nullptr;
  size_t ptl = 0;
  void *pt = oaep_decrypt(jwe, rcp, jwk, &ptl);
  if (!pt) return nullptr;
  uint8_t *out = static_cast<uint8_t *>(tz_calloc(1, ptl + 1));
  if (out && ptl) std::memcpy(out, pt, ptl);
  std::free(pt);
  if (!out) return nullptr;
  *len = ptl;
  return out;
}

bool otrp_jwe_enc(json_t *jwe, json_t *rcp, json_t *jwk, const void *pt, size_t len) {
  json_t *header = json_object_get(rcp, "header");
  const json_t *alg = json_object_get(header, "alg");
  bool oaep = alg ? names(alg, kOaep256) : names(json_object_get(jwk, "alg"), kOaep256);
  if (!oaep) return jose_jwe_enc(nullptr, jwe, rcp, jwk, pt, len);
  if (header) return oaep_encrypt_into(jwe, header, jwk, pt, len);
  JsonPtr made(json_pack("{s:s}", "alg", "RSA-OAEP-256"));
  return made && oaep_encrypt_into(jwe, made.get(), jwk, pt, len);
}

void *otrp_jwe_dec(json_t *jwe, json_t *jwk, size_t *ptl) {
  if (!jwe || !ptl) return nullptr;
  *ptl = 0;
  // Decryption in its two steps, so that the unwrapped content-encryption key
  // is cleared before it is released.
  JwkPtr cek(otrp_jwe_unwrap_cek(jwe, jwk));
  if (!cek) return nullptr;
  size_t len = 0;
  void *pt = jose_jwe_dec_cek(nullptr, jwe, cek.get(), &len);
  if (pt) *ptl = len;
  return pt;
}

json_t *otrp_jwe_unwrap_cek(json_t *jwe, json_t *jwk) {
  if (!jwe) return nullptr;
  const json_t *rcp = oaep_recipient(jwe);
  if (rcp) return oaep_unwrap(jwe, rcp, jwk);
  return jose_jwe_dec_jwk(nullptr, jwe, nullptr, jwk);
}
