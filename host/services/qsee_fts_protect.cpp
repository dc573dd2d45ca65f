// File protection of the host platform: a length-preserving encryption
// (AES-256-CTR, a fresh random 16-byte IV for every record) and a 32-byte
// integrity tag (HMAC-SHA-256). Both keys are derived from the secret of the
// current device, so a file copied to another device fails there.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "qsee/qsee_fs.h"
#include "secrets_internal.h"
#include "host/ta_context.h"

namespace {

constexpr char kEncLabel[] = "quorlan file store encryption key v1";
constexpr char kMacLabel[] = "quorlan file store integrity key v1";

// A 32-byte key derived from the device secret for one purpose; false when no
// device is open.
bool derive_key(const char *label, uint8_t key[32]) {
  const uint8_t *secret = host_device_secret();
  if (!secret) return false;
  unsigned int len = 32;
  return HMAC(EVP_sha256(), secret, 32, reinterpret_cast<const uint8_t *>(label), std::strlen(label),
              key, &len) != nullptr && len == 32;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

int ctr_crypt(uint8_t *data, uint32_t len, const uint8_t iv[16]) {
  uint8_t key[32];
  if (!derive_key(kEncLabel, key)) return 1;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) == 1;
  OPENSSL_cleanse(key, sizeof key);
  uint32_t done = 0;
  while (ok && done < len) {
    // EVP takes int lengths: feed large inputs in pieces.
    int chunk = static_cast<int>(len - done > (1u << 30) ? (1u << 30) : len - done);
    int out = 0;
    ok = EVP_EncryptUpdate(ctx.get(), data + done, &out, data + done, chunk) == 1 && out == chunk;
    done += static_cast<uint32_t>(chunk);
  }
  return ok ? 0 : 1;
}

}  // namespace

int qsee_fts_encrypt(uint8_t *data, uint32_t len, uint8_t iv[16]) {
  HOST_SERVICE;
  if ((!data && len) || !iv) return 1;
  if (!host_device_secret()) return 1;
  if (RAND_bytes(iv, 16) != 1) return 1;
  return ctr_crypt(data, len, iv);
}

int qsee_fts_decrypt(uint8_t *data, uint32_t len, const uint8_t iv[16]) {
  HOST_SERVICE;
  if ((!data && len) || !iv) return 1;
  return ctr_crypt(data, len, iv);
}

int qsee_fts_integrity_protect(const uint8_t *data, uint32_t len, uint8_t tag[32]) {
  HOST_SERVICE;
  if ((!data && len) || !tag) return 1;
  uint8_t key[32];
  if (!derive_key(kMacLabel, key)) return 1;
  unsigned int out = 32;
  static const uint8_t empty = 0;
  const uint8_t *d = data ? data : &empty;
  bool ok = HMAC(EVP_sha256(), key, sizeof key, d, len, tag, &out) != nullptr && out == 32;
  OPENSSL_cleanse(key, sizeof key);
  return ok ? 0 : 1;
}
