// The TEE's own key and the provisioning session key as JWKs, and the making
// and removal of the session key pair. Private key text read from the key
// store, or written for it, is cleared before its buffer is released.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

// JWK of a private key file's content (PEM text and its NUL); the loaded bytes
// are released (and so zeroed) here, whatever the outcome.
json_t *jwk_of_loaded_key(SecretBuf &loaded) {
  uint32_t len = loaded.size();
  json_t *jwk = get_jwk_from_rsa(reinterpret_cast<const char *>(loaded.get()), len);
  loaded.reset();
  return jwk;
}

// The TEE key as last loaded: the file it came from, that file's record
// bytes as they were then, and the JWK made from it. While the file holds
// the same bytes the JWK stands for it; any change of the file (a new key
// from the factory, the development key, a damaged or missing file) loads
// it again as before. On the platform heap; released (and so zeroed) at
// shutdown.
struct TeeKeyCache {
  const char *name = nullptr;  // one of the key store's constant names
  uint8_t *record = nullptr;
  uint32_t record_len = 0;
  json_t *jwk = nullptr;

  void clear() {
    otrp_jwk_release(jwk);
    tz_free(record);
    *this = TeeKeyCache();
  }
  // The JWK (a new reference) when the file still holds the record it came
  // from, or null.
  json_t *lookup(const char *file) const {
    if (!jwk || !name || !file || std::strcmp(name, file) != 0) return nullptr;
    uint8_t *bytes = nullptr;
    uint32_t len = 0;
    if (km_read_persist_record(file, &bytes, &len) != 0) return nullptr;
    TzPtr<uint8_t> held(bytes);
    if (len != record_len || std::memcmp(bytes, record, len) != 0) return nullptr;
    return json_incref(jwk);
  }
  // Keeps jwk (a new reference of its own) as the key the file's present
  // record holds; keeps nothing when that record cannot be read.
  void keep(const char *file, json_t *key) {
    clear();
    uint8_t *bytes = nullptr;
    uint32_t len = 0;
    if (km_read_persist_record(file, &bytes, &len) != 0) return;
    name = file;
    record = bytes;
    record_len = len;
    jwk = json_incref(key);
  }
};

TeeKeyCache g_tee_key;

}  // namespace

json_t *otrp_get_tee_jwk(void) {
  const char *file = km_tee_key_name();
  if (json_t *kept = g_tee_key.lookup(file)) return kept;
  SecretBuf loaded;
  if (km_load_tee_priv_key(loaded.out(), loaded.out_len()) != 0 || !loaded.get()) {
    TZ_ERR("tee_private_key is null");
    g_tee_key.clear();
    return nullptr;
  }
  json_t *jwk = jwk_of_loaded_key(loaded);
  if (jwk)
    g_tee_key.keep(file, jwk);
  else
    g_tee_key.clear();
  return jwk;
}

void otrp_release_caches(void) {
  g_tee_key.clear();
  otrp_release_root_ca();
}

json_t *otrp_get_tee_jwek(const char *alg) {
  if (!alg) {
    TZ_ERR("args is invalid.");
    return nullptr;
  }
  json_t *tee = otrp_get_tee_jwk();
  if (!tee) {
    TZ_ERR("get jwk from crt fail ");
    return nullptr;
  }
  json_t *marked = otrp_copy_to_jwk(tee, alg);
  otrp_jwk_release(tee);
  if (!marked) {
    TZ_ERR("get jwk from crt fail ");
    return nullptr;
  }
  return marked;
}

json_t *otrp_get_session_jwk(void) {
  SecretBuf loaded;
  if (km_load_session_key(loaded.out(), loaded.out_len()) != 0 || !loaded.get()) {
    TZ_ERR("load session key fail");
    return nullptr;
  }
  return jwk_of_loaded_key(loaded);
}

json_t *otrp_generate_session_key(void) {
  mbedtls_pk_context *pk = generate_rsa();
  if (!pk) {
    TZ_ERR("generate rsa fail");
    return nullptr;
  }
  auto free_pk = on_scope_exit([pk] { tz_pk_free(pk); });

  char *pri = km_get_pem_pri(pk);
  SecretBuf pri_text(reinterpret_cast<uint8_t *>(pri), pri ? static_cast<uint32_t>(std::strlen(pri)) + 1 : 0);
  if (!pri || km_save_session_key(pri_text.get(), pri_text.size()) != 0) {
    TZ_ERR("save session key fail");
    return nullptr;
  }
  pri_text.reset();

  TzPtr<char> pub(km_get_pem_pub(pk));
  if (!pub) {
    TZ_ERR("get session public key fail");
    return nullptr;
  }
  json_t *encoded = jose_b64_enc(pub.get(), std::strlen(pub.get()));
  if (!encoded) TZ_ERR("encode session public key fail");
  return encoded;
}

bool otrp_delete_session_key(void) {
  if (km_delete_session_key() != 0) {
    TZ_ERR("otrp delete session key fail");
    return false;
  }
  return true;
}
