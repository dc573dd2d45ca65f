// JOSE keys: marking a JWK for one algorithm, the key-management algorithm a
// JWE names, and conversions of RSA keys (PEM text, certificates, the platform
// key record) into JWKs and back.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {

bool has_value(const qsee_s_bigint *s) {
  return s && s->bi && tz_bigint_get_bytes(s->bi) > 0;
}

// base64url of a big integer (big-endian, no leading zeros), as a new JSON
// string; the temporary bytes are cleared.
json_t *b64_of_bigint(const qsee_s_bigint *s) {
  int n = tz_bigint_get_bytes(s->bi);
  if (n <= 0) return nullptr;
  SecretBuf bytes(static_cast<uint8_t *>(tz_calloc(1, static_cast<size_t>(n))),
                  static_cast<uint32_t>(n));
  if (!bytes.get()) return nullptr;
  if (tz_bigint_write_bin(s->bi, bytes.get(), static_cast<uint32_t>(n)) != 0)
    return nullptr;
  return jose_b64_enc(bytes.get(), static_cast<size_t>(n));
}

// Reads the base64url member into a platform big integer; false when the
// member is missing, does not decode, is empty or does not fit.
bool bigint_of_member(const json_t *jwk, const char *name, qsee_s_bigint *out) {
  const json_t *v = json_object_get(jwk, name);
  if (!v || !out || !out->bi) return false;
  size_t len = jose_b64_dec(v, nullptr, 0);
  if (len == SIZE_MAX || len == 0 || len > TZ_BIGINT_MAX_BYTES) return false;
  SecretBuf bytes(static_cast<uint8_t *>(tz_calloc(1, len)), static_cast<uint32_t>(len));
  if (!bytes.get()) return false;
  if (jose_b64_dec(v, bytes.get(), len) != len) return false;
  return tz_bigint_read_bin(out->bi, bytes.get(), static_cast<uint32_t>(len)) == 0;
}

void wipe_bigint(qsee_s_bigint *s) {
  if (s && s->bi) secure_zero(s->bi, sizeof(*s->bi));
}

// Platform key of a parsed certificate or PEM key as a JWK, with the messages
// of the conversion printed under `name`.
json_t *jwk_of_platform_key(tz_rsa_key *key, const char *name) {
  json_t *jwk = otrp_jwk_from_tz_rsa(key);
  if (!jwk) TZ_ERR_AS(name, "jwk from rsa fail");
  otrp_tz_rsa_wipe_free(key);
  return jwk;
}

}  // namespace

void otrp_jwk_release(json_t *jwk) {
  if (!jwk) return;
  // The allocator zeroes the private members' texts as they are released.
  json_decref(jwk);
}

json_t *otrp_jwk_from_tz_rsa(const tz_rsa_key *key) {
  if (!key || !has_value(key->n) || !has_value(key->e)) return nullptr;
  JsonPtr jwk(json_object());
  if (!jwk) return nullptr;
  if (json_object_set_new(jwk.get(), "kty", json_string("RSA")) != 0) return nullptr;
  struct Member {
    const char *name;
    const qsee_s_bigint *value;
  };
  const Member pub[] = {{"n", key->n}, {"e", key->e}};
  for (const Member &m : pub) {
    if (json_object_set_new(jwk.get(), m.name, b64_of_bigint(m.value)) != 0) return nullptr;
  }
  if (has_value(key->d)) {
    const Member priv[] = {{"d", key->d}, {"p", key->p},   {"q", key->q},
                           {"dp", key->dp}, {"dq", key->dq}, {"qi", key->qinv}};
    bool crt = has_value(key->p) && has_value(key->q) && has_value(key->dp) &&
               has_value(key->dq) && has_value(key->qinv);
    for (const Member &m : priv) {
      if (m.value != key->d && !crt) continue;
      if (json_object_set_new(jwk.get(), m.name, b64_of_bigint(m.value)) != 0) {
        otrp_jwk_release(jwk.release());
        return nullptr;
      }
    }
  }
  return jwk.release();
}

tz_rsa_key *otrp_tz_rsa_from_jwk(const json_t *jwk, bool want_private) {
  if (!json_is_object(jwk)) return nullptr;
  const char *kty = json_string_value(json_object_get(jwk, "kty"));
  if (!kty || std::strcmp(kty, "RSA") != 0) return nullptr;
  tz_rsa_key *key = nullptr;
  if (tz_rsa_key_init(&key) != 0 || !key) return nullptr;
  bool ok = bigint_of_member(jwk, "n", key->n) && bigint_of_member(jwk, "e", key->e);
  if (ok) key->bits = static_cast<uint32_t>(tz_bigint_get_bytes(key->n->bi)) * 8;
  if (ok && want_private) {
    ok = bigint_of_member(jwk, "d", key->d);
    // The CRT values are optional; take them only when all five are there.
    if (ok && json_object_get(jwk, "p") && json_object_get(jwk, "q") &&
        json_object_get(jwk, "dp") && json_object_get(jwk, "dq") && json_object_get(jwk, "qi")) {
      ok = bigint_of_member(jwk, "p", key->p) && bigint_of_member(jwk, "q", key->q) &&
           bigint_of_member(jwk, "dp", key->dp) && bigint_of_member(jwk, "dq", key->dq) &&
           bigint_of_member(jwk, "qi", key->qinv);
    }
  }
  if (!ok) {
    otrp_tz_rsa_wipe_free(key);
    return nullptr;
  }
  return key;
}

void otrp_tz_rsa_wipe_free(tz_rsa_key *key) {
  if (!key) return;
  wipe_bigint(key->d);
  wipe_bigint(key->p);
  wipe_bigint(key->q);
  wipe_bigint(key->dp);
  wipe_bigint(key->dq);
  wipe_bigint(key->qinv);
  tz_rsa_key_free(key);
}

json_t *otrp_copy_to_jwk(json_t *jwk, const char *alg) {
  json_t *copy = json_deep_copy(jwk);
  if (!copy) {
    TZ_ERR("copy jwk fail");
    return nullptr;
  }
  if (!alg || json_object_set_new(copy, "alg", json_string(alg)) != 0) {
    TZ_ERR("set alg %s fail", alg ? alg : "");
    return copy;
  }
  json_t *ops = json_object_get(copy, "key_ops");
  if (json_is_array(ops)) {
    json_array_clear(ops);
  } else {
    ops = json_array();
    if (!ops || json_object_set_new(copy, "key_ops", ops) != 0) {
      TZ_ERR("set key_ops fail");
      return copy;
    }
  }
  bool wrap = std::strcmp(alg, "RSA1_5") == 0 || std::strcmp(alg, "RSA-OAEP-256") == 0;
  if (wrap) {
    if (json_array_append_new(ops, json_string("wrapKey")) != 0) {
      TZ_ERR("set wrapkey to key ops fail");
      return copy;
    }
    if (json_array_append_new(ops, json_string("unwrapKey")) != 0) {
      TZ_ERR("set unwrapkey to key ops fail");
      return copy;
    }
  } else {
    if (json_array_append_new(ops, json_string("sign")) != 0) {
      TZ_ERR("set sign to key ops fail");
      return copy;
    }
    if (json_array_append_new(ops, json_string("verify")) != 0) {
      TZ_ERR("set verify to key ops fail");
      return copy;
    }
  }
  return copy;
}

const char *otrp_get_alg_from_jwe(json_t *jwe) {
  // The decoded protected header of the last JWE asked about; the returned name
  // points into it and stays valid until the next call.
  static JsonPtr last_protected;
  const char *alg = json_string_value(json_object_get(json_object_get(jwe, "header"), "alg"));
  if (alg) return alg;
  last_protected.reset(tz_b64_dec_load(json_object_get(jwe, "protected")));
  alg = json_string_value(json_object_get(last_protected.get(), "alg"));
  if (alg) {
    // The registered key-management names are handed out as constants, which
    // outlive any JWE.
    static const char *const known[] = {"RSA1_5", "RSA-OAEP", "RSA-OAEP-256", "A128KW", "A192KW", "A256KW",
                                        "dir", "ECDH-ES", "ECDH-ES+A128KW", "ECDH-ES+A192KW", "ECDH-ES+A256KW",
                                        "A128GCMKW", "A192GCMKW", "A256GCMKW", "PBES2-HS256+A128KW",
                                        "PBES2-HS384+A192KW", "PBES2-HS512+A256KW"};
    for (const char *name : known) {
      if (std::strcmp(name, alg) == 0) return name;
    }
    return alg;
  }
  TZ_ERR("decrypt ta bin get alg fail, use default alg RSA1_5");
  return "RSA1_5";
}

json_t *get_jwk_from_rsa(const char *pem, uint32_t len) {
  if (!pem || len == 0) {
    TZ_ERR("jwk from rsa fail");
    return nullptr;
  }
  tz_rsa_key *key = tz_rsa_from_pem(reinterpret_cast<const uint8_t *>(pem), len);
  if (!key) {
    TZ_ERR("jwk from rsa fail");
    return nullptr;
  }
  return jwk_of_platform_key(key, "get_jwk_from_rsa");
}

json_t *otrp_get_jwk_from_crt(const uint8_t *crt, uint32_t len) {
  tz_rsa_key *key = (crt && len) ? tz_rsa_from_crt(crt, len) : nullptr;
  if (!key) {
    TZ_ERR_AS("get_jwk_from_crt", "get rsa key from crt fail");
    return nullptr;
  }
  return jwk_of_platform_key(key, "get_jwk_from_crt");
}
