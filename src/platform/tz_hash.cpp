// Random bytes (also the JSON library's hash seed), SHA-2 hashing and HMAC
// over the platform services, with the platform algorithm numbers fixed once
// here.
#include <jansson.h>

#include <cstring>
#include <new>

#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

// Keeps the layer's algorithm number beside the platform context, because tz_hmac_get_hash_size
// works out the digest length from it.
struct tz_hmac_ctx {
  qsee_hmac_ctx *pctx;
  uint32_t number;
};

int tz_get_random_bytes(void *buf, size_t len) { return qsee_get_random_bytes(buf, len); }

void tz_seed_json(void) {
  uint32_t seed = 0;
  // A seed of 0 would let the library pick its own.
  if (tz_get_random_bytes(&seed, sizeof seed) != 0 || seed == 0) {
    TZ_ERR("random seed fail");
    return;
  }
  json_object_seed(seed);
}

int tz_hash_init(uint32_t number, qsee_hash_ctx **ctx) {
  if (number > TZ_HASH_SHA512 || !ctx) {
    TZ_ERR("unsupported hash %u", number);
    return -1;
  }
  // The addition relies on the platform numbering SHA-256, SHA-384 and SHA-512 consecutively in
  // the layer's order: number 1 becomes QSEE_HASH_SHA256 + 1. Reordering either enum would select
  // the wrong hash.
  return qsee_hash_init(number + QSEE_HASH_SHA256, ctx);
}

int tz_hash_update(qsee_hash_ctx *ctx, const uint8_t *data, uint32_t len) {
  return qsee_hash_update(ctx, data, len);
}

// The capacity is read from *len, which is not updated.
int tz_hash_finish(qsee_hash_ctx *ctx, uint8_t *out, uint32_t *len) {
  if (!len) return -1;
  return qsee_hash_final(ctx, out, *len);
}

int tz_hash_reset(qsee_hash_ctx *ctx) { return qsee_hash_reset(ctx); }
int tz_hash_free(qsee_hash_ctx *ctx) { return qsee_hash_free_ctx(ctx); }

// One-shot SHA-256 without a context. *out_len gives the capacity of out and is not updated with
// the digest length.
int tz_hash_256(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!out_len) return -1;
  return qsee_hash(QSEE_HASH_SHA256, data, len, out, *out_len);
}

namespace {
// tz_hmac_init, its failures logged unless `quiet`.
int hmac_init(uint32_t number, tz_hmac_ctx **ctx, bool quiet) {
  if (number > TZ_HMAC_SHA512 || !ctx) {
    if (!quiet) TZ_ERR_AS("tz_hmac_init", "unsupported hmac %u", number);
    return -1;
  }
  // The caller's pointer is set only after the platform context exists, so a failed start leaves
  // *ctx as it was and nothing to free.
  tz_hmac_ctx *c = static_cast<tz_hmac_ctx *>(tz_malloc(sizeof(tz_hmac_ctx)));
  if (!c) {
    if (!quiet) TZ_ERR_AS("tz_hmac_init", "malloc fail");
    return -1;
  }
  c->pctx = nullptr;
  c->number = number;
  // The same offset mapping as in tz_hash_init, based on QSEE_HMAC_SHA256; the check above keeps
  // number within 0 to 2.
  int rc = qsee_hmac_init(number + QSEE_HMAC_SHA256, &c->pctx);
  if (rc != 0) {
    tz_free(c);
    return rc;
  }
  *ctx = c;
  return 0;
}
}  // namespace

int tz_hmac_init(uint32_t number, tz_hmac_ctx **ctx) { return hmac_init(number, ctx, false); }

int tz_hmac_init_quiet(uint32_t number, tz_hmac_ctx **ctx) { return hmac_init(number, ctx, true); }

// The key goes straight to the platform context; the wrapper keeps no copy of it.
int tz_hmac_set_key(tz_hmac_ctx *ctx, const uint8_t *key, uint32_t len) {
  if (!ctx) return -1;
  return qsee_hmac_set_param(ctx->pctx, QSEE_HMAC_PARAM_KEY, key, len);
}

int tz_hmac_update(tz_hmac_ctx *ctx, const uint8_t *data, uint32_t len) {
  if (!ctx) return -1;
  return qsee_hmac_update(ctx->pctx, data, len);
}

// cap is the room in out. The digest length is not reported, so callers get it from
// tz_hmac_get_hash_size.
int tz_hmac_finish(tz_hmac_ctx *ctx, uint8_t *out, uint32_t cap) {
  if (!ctx) return -1;
  return qsee_hmac_final(ctx->pctx, out, cap);
}

// Returns the digest length in bytes, or 0 for a null context, so a caller sizing a buffer must
// treat 0 as an error.
uint32_t tz_hmac_get_hash_size(tz_hmac_ctx *ctx) {
  if (!ctx) return 0;
  switch (ctx->number) {
    case TZ_HMAC_SHA256: return 32;
    case TZ_HMAC_SHA384: return 48;
    case TZ_HMAC_SHA512: return 64;
    default: return 0;
  }
}

int tz_hmac_free(tz_hmac_ctx *ctx) {
  if (!ctx) return -1;
  // The result is saved because the wrapper is freed in either case; after a failure ctx is gone
  // too and must not be freed again.
  int rc = qsee_hmac_free_ctx(ctx->pctx);
  tz_free(ctx);
  return rc;
}
