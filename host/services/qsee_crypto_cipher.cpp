// Platform AES (128/256) in CBC or ECB without padding on OpenSSL. Key, IV
// and mode are parameters; the chaining value carries over from one call to
// the next until the key or IV is set again.
#include "qsee/qsee_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "qsee/qsee_heap.h"
#include "host/ta_context.h"

// State of one cipher. key, iv and mode hold what was last set, while evp carries the running
// chain; started tells whether evp was set up from them and for which direction. A new context is
// in ECB mode and has no key.
struct qsee_cipher_ctx {
  EVP_CIPHER_CTX *evp = nullptr;
  uint32_t alg = 0;
  uint32_t mode = QSEE_CIPHER_MODE_ECB;
  uint8_t key[32] = {};
  uint8_t iv[16] = {};
  bool have_key = false;
  int started = -1;  // -1 not started, 1 encrypting, 0 decrypting
};

namespace {

uint32_t key_len(uint32_t alg) { return alg == QSEE_CIPHER_AES128 ? 16 : 32; }

const EVP_CIPHER *evp_cipher(const qsee_cipher_ctx *c) {
  bool cbc = c->mode == QSEE_CIPHER_MODE_CBC;
  if (c->alg == QSEE_CIPHER_AES128) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

// Shared body of both directions. *out_len is the room in out on entry and the bytes written on
// success; a failure leaves it as it was. Input must be whole 16-byte blocks: 32 bytes pass, 20
// are refused.
int run(qsee_cipher_ctx *ctx, int enc, const uint8_t *in, uint32_t len, uint8_t *out,
        uint32_t *out_len) {
  if (!ctx || !out_len || (!in && len) || (!out && len)) return -1;
  if (!ctx->have_key || len % 16 != 0 || *out_len < len) return -1;
  if (ctx->started != enc) {
    // First use, or a change of direction: start from the set IV.
    if (EVP_CipherInit_ex(ctx->evp, evp_cipher(ctx), nullptr, ctx->key, ctx->iv, enc) != 1)
      return -1;
    // With padding on, decryption would hold back its last block and the length check below would
    // fail.
    EVP_CIPHER_CTX_set_padding(ctx->evp, 0);
    ctx->started = enc;
  }
  if (len == 0) {
    *out_len = 0;
    return 0;
  }
  int n = 0;
  if (EVP_CipherUpdate(ctx->evp, out, &n, in, static_cast<int>(len)) != 1 ||
      n != static_cast<int>(len)) {
    // The chain may have moved on before the failure, so the next call starts again from the set
    // IV.
    ctx->started = -1;
    return -1;
  }
  *out_len = len;
  return 0;
}

}  // namespace

int qsee_cipher_init(uint32_t alg, qsee_cipher_ctx **ctx) {
  HOST_SERVICE;
  if (!ctx || (alg != QSEE_CIPHER_AES128 && alg != QSEE_CIPHER_AES256)) return -1;
  void *mem = qsee_malloc(sizeof(qsee_cipher_ctx));
  if (!mem) return -1;
  // qsee_malloc gives raw memory; the placement new runs the field defaults, such as started = -1.
  qsee_cipher_ctx *c = new (mem) qsee_cipher_ctx();
  c->alg = alg;
  c->evp = EVP_CIPHER_CTX_new();
  if (!c->evp) {
    c->~qsee_cipher_ctx();
    OPENSSL_cleanse(c, sizeof *c);
    qsee_free(c);
    return -1;
  }
  *ctx = c;
  return 0;
}

// Stores one parameter for the next run to pick up. A rejected value returns before started is
// reset, so a chain under way goes on unchanged.
int qsee_cipher_set_param(qsee_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t len) {
  HOST_SERVICE;
  if (!ctx || !value) return -1;
  switch (param) {
    case QSEE_CIPHER_PARAM_KEY:
      if (len != key_len(ctx->alg)) return -1;
      std::memcpy(ctx->key, value, len);
      ctx->have_key = true;
      break;
    case QSEE_CIPHER_PARAM_IV:
      if (len != 16) return -1;
      std::memcpy(ctx->iv, value, 16);
      break;
    case QSEE_CIPHER_PARAM_MODE: {
      if (len != 4) return -1;
      uint32_t m;
      std::memcpy(&m, value, 4);
      if (m != QSEE_CIPHER_MODE_ECB && m != QSEE_CIPHER_MODE_CBC) return -1;
      ctx->mode = m;
      break;
    }
    default:
      return -1;
  }
  // Forces a new EVP_CipherInit_ex in run; without it the new key, IV or mode would not reach evp.
  ctx->started = -1;
  return 0;
}

int qsee_cipher_encrypt(qsee_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                        uint32_t *out_len) {
  HOST_SERVICE;
  return run(ctx, 1, in, len, out, out_len);
}

int qsee_cipher_decrypt(qsee_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                        uint32_t *out_len) {
  HOST_SERVICE;
  return run(ctx, 0, in, len, out, out_len);
}

int qsee_cipher_free_ctx(qsee_cipher_ctx *ctx) {
  HOST_SERVICE;
  if (!ctx) return -1;
  // evp is released first because the wipe of the whole context erases the pointer.
  EVP_CIPHER_CTX_free(ctx->evp);
  OPENSSL_cleanse(ctx->key, sizeof ctx->key);
  ctx->~qsee_cipher_ctx();
  OPENSSL_cleanse(ctx, sizeof *ctx);  // platform-heap blocks go back zeroed
  qsee_free(ctx);
  return 0;
}
