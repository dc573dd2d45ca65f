// Platform random bytes, SHA-2 hashing and HMAC on OpenSSL. Random bytes come
// straight from the operating system's CSPRNG (getrandom), or from the fixed
// stream a test turns on (host/faults.h).
#include "qsee/qsee_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "qsee/qsee_heap.h"
#include "host/fault_state.h"
#include "host/ta_context.h"

namespace {

// Null for an unknown algorithm, which the callers turn into -1 or a size of 0.
const EVP_MD *md_of(uint32_t alg) {
  switch (alg) {
    case QSEE_HASH_SHA1: return EVP_sha1();
    case QSEE_HASH_SHA224: return EVP_sha224();
    case QSEE_HASH_SHA256: return EVP_sha256();
    case QSEE_HASH_SHA384: return EVP_sha384();
    case QSEE_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// The MAC interface takes its digest by name. The names are literals, so a context can keep the
// pointer. Unlike md_of, there is no case for SHA-224.
const char *hmac_md_name(uint32_t alg) {
  switch (alg) {
    case QSEE_HMAC_SHA1: return "SHA1";
    case QSEE_HMAC_SHA256: return "SHA256";
    case QSEE_HMAC_SHA384: return "SHA384";
    case QSEE_HMAC_SHA512: return "SHA512";
    default: return nullptr;
  }
}

// Runs the field defaults on a raw heap block, so handles start out null; gives null when the heap
// is exhausted.
template <class T> T *platform_new() {
  void *p = qsee_malloc(sizeof(T));
  return p ? new (p) T() : nullptr;
}
// Wipes and releases the block only. The context types have no destructor of their own, so callers
// must free the OpenSSL handle first, while its pointer is still there.
template <class T> void platform_delete(T *p) {
  if (!p) return;
  p->~T();
  OPENSSL_cleanse(p, sizeof(T));  // platform-heap blocks go back zeroed
  qsee_free(p);
}

}  // namespace

// A running hash. md is kept beside the OpenSSL context so that final and reset can start the same
// algorithm again.
struct qsee_hash_ctx {
  EVP_MD_CTX *md_ctx = nullptr;
  const EVP_MD *md = nullptr;
};

// A running HMAC. size is the digest length that final demands of the output buffer; keyed guards
// update and final until a key has been accepted.
struct qsee_hmac_ctx {
  EVP_MAC_CTX *mac_ctx = nullptr;
  const char *md_name = nullptr;
  uint32_t size = 0;
  bool keyed = false;
};

int qsee_get_random_bytes(void *buf, size_t len) {
  HOST_SERVICE;
  if (!buf && len) return -1;
  uint8_t *p = static_cast<uint8_t *>(buf);
  // The fixed stream is drawn through RAND_bytes; getrandom could not be made repeatable.
  if (host_fault::fixed_random != 0) return len == 0 || RAND_bytes(p, static_cast<int>(len)) == 1 ? 0 : -1;
  while (len) {
    ssize_t got = getrandom(p, len, 0);
    // getrandom may deliver less than asked or be interrupted by a signal. If 600 of 1000 bytes
    // arrive, p moves on by 600 and the loop asks for the other 400. After an error, buf may be
    // partly filled.
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
  return 0;
}

uint32_t qsee_hash_size(uint32_t alg) {
  HOST_SERVICE;
  const EVP_MD *md = md_of(alg);
  return md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

// *ctx is written only on success, and the context is then ready for qsee_hash_update.
int qsee_hash_init(uint32_t alg, qsee_hash_ctx **ctx) {
  HOST_SERVICE;
  const EVP_MD *md = md_of(alg);
  if (!md || !ctx) return -1;
  qsee_hash_ctx *c = platform_new<qsee_hash_ctx>();
  if (!c) return -1;
  c->md = md;
  c->md_ctx = EVP_MD_CTX_new();
  if (!c->md_ctx || EVP_DigestInit_ex(c->md_ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(c->md_ctx);
    platform_delete(c);
    return -1;
  }
  *ctx = c;
  return 0;
}

int qsee_hash_update(qsee_hash_ctx *ctx, const uint8_t *data, uint32_t len) {
  HOST_SERVICE;
  if (!ctx || (!data && len)) return -1;
  if (len == 0) return 0;
  return EVP_DigestUpdate(ctx->md_ctx, data, len) == 1 ? 0 : -1;
}

int qsee_hash_final(qsee_hash_ctx *ctx, uint8_t *out, uint32_t cap) {
  HOST_SERVICE;
  if (!ctx || !out) return -1;
  // Checked before finishing, so a buffer that is too small leaves the running hash intact and the
  // call can be repeated with a larger one.
  if (cap < static_cast<uint32_t>(EVP_MD_get_size(ctx->md))) return -1;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx->md_ctx, out, &n) != 1) return -1;
  // Ready for a new message.
  return EVP_DigestInit_ex(ctx->md_ctx, ctx->md, nullptr) == 1 ? 0 : -1;
}

// Drops the data hashed so far and starts an empty message with the same algorithm.
int qsee_hash_reset(qsee_hash_ctx *ctx) {
  HOST_SERVICE;
  if (!ctx) return -1;
  return EVP_DigestInit_ex(ctx->md_ctx, ctx->md, nullptr) == 1 ? 0 : -1;
}

int qsee_hash_free_ctx(qsee_hash_ctx *ctx) {
  HOST_SERVICE;
  if (!ctx) return -1;
  EVP_MD_CTX_free(ctx->md_ctx);
  platform_delete(ctx);
  return 0;
}

int qsee_hash(uint32_t alg, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t cap) {
  HOST_SERVICE;
  const EVP_MD *md = md_of(alg);
  if (!md || !out || (!data && len)) return -1;
  if (cap < static_cast<uint32_t>(EVP_MD_get_size(md))) return -1;
  // Stands in for the data pointer when the message is empty, so a null data with len 0 still
  // gives the digest of the empty message.
  static const uint8_t empty = 0;
  unsigned int n = 0;
  return EVP_Digest(len ? data : &empty, len, out, &n, md, nullptr) == 1 ? 0 : -1;
}

int qsee_hmac_init(uint32_t alg, qsee_hmac_ctx **ctx) {
  HOST_SERVICE;
  const char *name = hmac_md_name(alg);
  if (!name || !ctx) return -1;
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return -1;
  qsee_hmac_ctx *c = platform_new<qsee_hmac_ctx>();
  if (!c) {
    EVP_MAC_free(mac);
    return -1;
  }
  c->mac_ctx = EVP_MAC_CTX_new(mac);
  // The MAC context holds its own reference to the algorithm, so this one can go at once, whether
  // or not the context was made.
  EVP_MAC_free(mac);
  if (!c->mac_ctx) {
    platform_delete(c);
    return -1;
  }
  c->md_name = name;
  c->size = static_cast<uint32_t>(EVP_MD_get_size(EVP_get_digestbyname(name)));
  *ctx = c;
  return 0;
}

// Starts a message under a new key, naming the digest in a parameter list that ends with the
// construct_end entry.
static int hmac_start(qsee_hmac_ctx *ctx, const void *key, size_t len) {
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                               const_cast<char *>(ctx->md_name), 0);
  params[1] = OSSL_PARAM_construct_end();
  // A null key tells EVP_MAC_init to keep the previous one, as qsee_hmac_final uses it. An empty
  // key therefore needs a real pointer with length 0.
  static const uint8_t empty = 0;
  return EVP_MAC_init(ctx->mac_ctx, static_cast<const unsigned char *>(len ? key : &empty), len,
                      params) == 1
             ? 0
             : -1;
}

// Sets the key, which must come before any update or final. Doing so in the middle of a message
// drops the data added so far.
int qsee_hmac_set_param(qsee_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t len) {
  HOST_SERVICE;
  if (!ctx || param != QSEE_HMAC_PARAM_KEY || (!value && len)) return -1;
  if (hmac_start(ctx, value, len) != 0) {
    // After a failed change of key the old one must not be used by accident, so update and final
    // refuse until a key is accepted.
    ctx->keyed = false;
    return -1;
  }
  ctx->keyed = true;
  return 0;
}

int qsee_hmac_update(qsee_hmac_ctx *ctx, const uint8_t *data, uint32_t len) {
  HOST_SERVICE;
  if (!ctx || !ctx->keyed || (!data && len)) return -1;
  if (len == 0) return 0;
  return EVP_MAC_update(ctx->mac_ctx, data, len) == 1 ? 0 : -1;
}

int qsee_hmac_final(qsee_hmac_ctx *ctx, uint8_t *out, uint32_t cap) {
  HOST_SERVICE;
  // As with the hash, a short buffer is refused before the MAC is finished, so the message is not
  // lost.
  if (!ctx || !ctx->keyed || !out || cap < ctx->size) return -1;
  size_t n = 0;
  if (EVP_MAC_final(ctx->mac_ctx, out, &n, cap) != 1) return -1;
  // The key is kept: a new message starts with the same key.
  return EVP_MAC_init(ctx->mac_ctx, nullptr, 0, nullptr) == 1 ? 0 : -1;
}

int qsee_hmac_free_ctx(qsee_hmac_ctx *ctx) {
  HOST_SERVICE;
  if (!ctx) return -1;
  EVP_MAC_CTX_free(ctx->mac_ctx);
  platform_delete(ctx);
  return 0;
}
