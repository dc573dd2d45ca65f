// Key store: the TEE key and certificate and the TAM root CAs in the persist
// root, the session key and the last nonce in the data root, PEM conversion of
// keys, the device identifier, the provisioning check and the built-in
// authorisation-token key.
#include <cstring>

#include <mbedtls/pk.h>

#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/anchor.h"
#include "store/km.h"

namespace {

constexpr uint32_t kPemWorkLen = 2000;

const char *tee_key_name() { return km_tee_key_name(); }
const char *tee_crt_name() { return ec_get_env() == 1 ? "test_tee_crt" : "tee_crt"; }
const char *root_ca_name() { return ec_get_env() == 1 ? "Orvane TAM CA1" : "Orvane TAM Prod CA1"; }

// Selects the persist root for one operation; the data root is selected again
// when it ends, whatever the outcome.
struct PersistRoot {
  PersistRoot() { fts_set_root_path_to_persist(); }
  ~PersistRoot() { fts_set_root_path_to_data(); }
  PersistRoot(const PersistRoot &) = delete;
  PersistRoot &operator=(const PersistRoot &) = delete;
};

// Copies a NUL-terminated PEM text out of the work buffer.
char *dup_pem(const unsigned char *work) {
  size_t n = strnlen(reinterpret_cast<const char *>(work), kPemWorkLen);
  if (n == 0 || n >= kPemWorkLen) return nullptr;
  char *out = static_cast<char *>(tz_malloc(n + 1));
  if (out != nullptr) std::memcpy(out, work, n + 1);
  return out;
}

}  // namespace

int km_load_file(const char *name, uint8_t **buf, uint32_t *len) {
  static const char *const fn = "km_load_file";
  if (name == nullptr || buf == nullptr || len == nullptr) return -1;
  uint32_t size = fts_get_file_size(name);
  if (size == 0) {
    TZ_ERR_AS(fn, "get file size failed");
    return -1;
  }
  *len = size;
  uint8_t *data = static_cast<uint8_t *>(tz_malloc(static_cast<size_t>(size) + 1));
  if (data == nullptr) {
    TZ_ERR_AS(fn, "malloc failed");
    return -1;
  }
  std::memset(data, 0, static_cast<size_t>(size) + 1);
  uint32_t got = size;
  if (fts_read_file(name, data, &got) != 0) {
    TZ_ERR_AS(fn, "read file failed");
    tz_free(data);
    return -1;
  }
  *buf = data;
  return 0;
}

char *km_get_pem_pri(mbedtls_pk_context *pk) {
  if (pk == nullptr) return nullptr;
  unsigned char work[kPemWorkLen];
  std::memset(work, 0, sizeof work);
  char *out = nullptr;
  if (mbedtls_pk_write_key_pem(pk, work, sizeof work) == 0) out = dup_pem(work);
  secure_zero(work, sizeof work);
  return out;
}

char *km_get_pem_pub(mbedtls_pk_context *pk) {
  if (pk == nullptr) return nullptr;
  unsigned char work[kPemWorkLen];
  std::memset(work, 0, sizeof work);
  if (mbedtls_pk_write_pubkey_pem(pk, work, sizeof work) != 0) return nullptr;
  return dup_pem(work);
}

char *km_get_pub_aik(const uint8_t *pem_pri, uint32_t len_with_nul) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  if (pem_pri == nullptr || len_with_nul == 0 ||
      mbedtls_pk_parse_key(&pk, pem_pri, len_with_nul, nullptr, 0) != 0) {
    TZ_ERR("parse private key failed");
    mbedtls_pk_free(&pk);
    return nullptr;
  }
  char *pub = km_get_pem_pub(&pk);
  mbedtls_pk_free(&pk);
  return pub;
}

int km_save_session_key(const uint8_t *data, uint32_t len) {
  return fts_write_file("tee_session_key", data, len);
}

int km_load_session_key(uint8_t **buf, uint32_t *len) {
  return km_load_file("tee_session_key", buf, len);
}

int km_delete_session_key(void) {
  int rc = fts_rm("tee_session_key");
  if (rc != 0) {
    TZ_ERR("KM delete tee session key fail, return is %x", static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

int km_save_tee_key(const uint8_t *data, uint32_t len) {
  PersistRoot root;
  return fts_write_file(tee_key_name(), data, len);
}

int km_save_tee_crt(const uint8_t *data, uint32_t len) {
  PersistRoot root;
  return fts_write_file(tee_crt_name(), data, len);
}

int km_save_tam_root_crt(const char *name, const uint8_t *data, uint32_t len) {
  PersistRoot root;
  return fts_write_file(name, data, len);
}

int km_load_tam_root_crt(const char *name, uint8_t **buf, uint32_t *len) {
  PersistRoot root;
  return km_load_file(name, buf, len);
}

int km_load_tee_ca(uint8_t **buf, uint32_t *len) {
  // No TEE CA certificate is kept.
  (void)buf;
  (void)len;
  return 0;
}

int km_load_tee_crt(uint8_t **buf, uint32_t *len) {
  PersistRoot root;
  return km_load_file(tee_crt_name(), buf, len);
}

int km_load_tee_priv_key(uint8_t **buf, uint32_t *len) {
  PersistRoot root;
  return km_load_file(tee_key_name(), buf, len);
}

const char *km_tee_key_name(void) { return ec_get_env() == 1 ? "test_tee_priv_key" : "tee_priv_key"; }

int km_read_persist_record(const char *name, uint8_t **bytes, uint32_t *len) {
  if (name == nullptr) return -1;
  PersistRoot root;
  return fts_read_raw(name, bytes, len);
}

// The nonce is saved in the anchor's three steps (see store/anchor.h).
int km_save_nonce(const uint8_t *data, uint32_t len) {
  uint8_t digest[ANC_DIGEST_LEN];
  if (data == nullptr || len == 0 || anc_digest(data, len, digest) != 0) return -1;
  if (anc_begin_save(ANC_NONCE, digest) != 0) {
    TZ_ERR("anchor the new nonce failed");
    return -1;
  }
  const int rc = fts_write_file("nonce", data, len);
  if (anc_end_save(ANC_NONCE, rc == 0) != 0) return -1;
  return rc;
}

// A stored nonce that is not the one last issued (an older copy put back, or
// one from elsewhere) is never handed out: a fresh one replaces it and the
// load fails, so that no request echoing the old one is accepted.
int km_load_nonce(uint8_t **buf, uint32_t *len) {
  if (km_load_file("nonce", buf, len) != 0) return -1;
  uint8_t digest[ANC_DIGEST_LEN];
  int known = anc_digest(*buf, *len, digest) == 0 ? anc_check(ANC_NONCE, digest) : -1;
  if (known == 1) return 0;
  secure_zero(*buf, *len);
  tz_free(*buf);
  *buf = nullptr;
  *len = 0;
  if (known < 0) {
    TZ_ERR("nonce cannot be checked against the anchor");
    return -1;
  }
  TZ_ERR("nonce was not issued last (rolled back or foreign), a fresh one is issued");
  km_replace_nonce();
  return -1;
}

int km_replace_nonce(void) {
  uint8_t raw[32];
  TzPtr<char> hex(tz_get_random_bytes(raw, sizeof raw) == 0 ? bin_to_str(raw, sizeof raw) : nullptr);
  secure_zero(raw, sizeof raw);
  if (!hex || km_save_nonce(reinterpret_cast<const uint8_t *>(hex.get()), 2 * sizeof raw) != 0) {
    TZ_ERR("save fresh nonce fail");
    return -1;
  }
  return 0;
}

int km_get_tee_did(uint8_t out[32]) {
  if (out == nullptr) return -1;
  uint8_t *crt = nullptr;
  uint32_t len = 0;
  if (km_load_tee_crt(&crt, &len) != 0) {
    TZ_ERR("load tee crt failed");
    return -1;
  }
  TzPtr<uint8_t> hold(crt);
  // The stored text ends with its NUL, which is not part of the certificate.
  uint8_t digest[32];
  uint32_t digest_len = sizeof digest;
  if (tz_hash_256(crt, len - 1, digest, &digest_len) != 0 || digest_len != sizeof digest) {
    TZ_ERR("calc hash of tee crt failed");
    return -1;
  }
  std::memcpy(out, digest, sizeof digest);
  return 0;
}

const char *km_get_token_key(void) { return g_token_key; }

uint32_t km_get_token_key_len(void) { return g_token_key_len; }

int km_is_key_exist(void) {
  PersistRoot root;
  const char *names[3] = {root_ca_name(), tee_key_name(), tee_crt_name()};
  for (const char *name : names) {
    const int exists = fts_file_exists(name);
    if (exists < 0) {
      TZ_ERR("cannot tell whether %s exists", name);
      return -1;
    }
    if (exists == 0) {
      TZ_ERR(" %s is not exist", name);
      return 0;
    }
  }
  return 1;
}
