// AES-CBC with PKCS#7 padding over the platform's unpadded AES: a streaming
// step that keeps partial blocks (and, when decrypting, the last block) in
// the context, and a final step that adds or checks and removes the padding.
#include <cstring>

#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {
constexpr uint32_t kBlock = 16;
enum { kEncrypt = 0, kDecrypt = 1 };
}  // namespace

// Between calls the first count bytes of buf hold input that the platform has not seen yet: 0 to
// 15 bytes when encrypting, up to a whole block when decrypting.
struct tz_cipher_ctx {
  qsee_cipher_ctx *pctx;
  uint32_t count;
  uint8_t buf[kBlock];
  uint32_t number;
  uint32_t dir;
};

namespace {

using platform_fn = int (*)(qsee_cipher_ctx *, const uint8_t *, uint32_t, uint8_t *, uint32_t *);

// One platform call writing behind what was produced so far.
int run(platform_fn fn, tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
        uint32_t cap, uint32_t *produced) {
  if (len == 0) return 0;
  // Testing cap against *produced first keeps the subtraction from wrapping. With cap 32 and 16
  // bytes already produced, a len of 32 is refused before the platform is called.
  if (cap < *produced || cap - *produced < len) return -1;
  uint32_t n = cap - *produced;
  int rc = fn(ctx->pctx, in, len, out + *produced, &n);
  if (rc != 0) return rc;
  // The platform AES adds no padding, so output must be as long as input; a different count would
  // put later blocks at the wrong offset.
  if (n != len) return -1;
  *produced += n;
  return 0;
}

// Wipes the buffered bytes, which are plaintext when encrypting, and resets count so that the next
// input starts a new block.
void clear_buffer(tz_cipher_ctx *ctx) {
  secure_zero(ctx->buf, sizeof ctx->buf);
  ctx->count = 0;
}

// Streaming step shared by both directions; hold_back keeps a whole final
// block in the buffer (decryption) for the padding step.
int stream(tz_cipher_ctx *ctx, platform_fn fn, bool hold_back, const uint8_t *in, uint32_t len,
           uint8_t *out, uint32_t *out_len) {
  if (!ctx || !out_len || (!in && len)) return -1;
  // *out_len is the capacity of out on entry and the number of bytes written on success; on
  // failure it keeps the capacity.
  uint32_t cap = *out_len;
  // The sum is 64-bit because count + len could wrap in 32 bits and pass for a short input.
  uint64_t total = static_cast<uint64_t>(ctx->count) + len;
  // Encryption may process a block as soon as it is full. Decryption must wait for at least one
  // byte more, since a full block could be the last one and carry the padding.
  if (hold_back ? total <= kBlock : total < kBlock) {
    if (len) std::memcpy(ctx->buf + ctx->count, in, len);
    ctx->count += len;
    *out_len = 0;
    return 0;
  }
  if (!out) return -1;
  uint32_t produced = 0;
  if (ctx->count > 0) {
    // The total checked above guarantees that len is at least take. When decrypting with a whole
    // block held back, take is 0 and the new input proves that this block was not the last.
    uint32_t take = kBlock - ctx->count;
    std::memcpy(ctx->buf + ctx->count, in, take);
    in += take;
    len -= take;
    int rc = run(fn, ctx, ctx->buf, kBlock, out, cap, &produced);
    if (rc != 0) return rc;
    clear_buffer(ctx);
  }
  uint32_t keep = len % kBlock;
  // Decrypting 48 bytes with an empty buffer gives keep 0, raised here to 16, so 32 bytes are
  // written and the last block waits for dec_finish. Encrypting 20 bytes writes 16 and keeps 4.
  if (hold_back && keep == 0 && len > 0) keep = kBlock;
  uint32_t direct = len - keep;
  int rc = run(fn, ctx, in, direct, out, cap, &produced);
  if (rc != 0) return rc;
  if (keep) std::memcpy(ctx->buf, in + direct, keep);
  ctx->count = keep;
  *out_len = produced;
  return 0;
}

int enc_update(tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
               uint32_t *out_len) {
  return stream(ctx, qsee_cipher_encrypt, false, in, len, out, out_len);
}

int enc_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  // A count of 16 would leave no room for padding. Here out must hold a whole block, as *out_len
  // is only written.
  if (!ctx || !out || !out_len || ctx->count >= kBlock) return -1;
  // There is at least one padding byte: 5 buffered bytes get 11 bytes of value 11, and an empty
  // buffer gives a full block of sixteen 16s.
  uint8_t pad = static_cast<uint8_t>(kBlock - ctx->count);
  std::memset(ctx->buf + ctx->count, pad, pad);
  uint32_t n = kBlock;
  int rc = qsee_cipher_encrypt(ctx->pctx, ctx->buf, kBlock, out, &n);
  clear_buffer(ctx);
  if (rc != 0) return rc;
  *out_len = kBlock;
  return 0;
}

}  // namespace

namespace {
// tz_cipher_init, its failures logged unless `quiet`.
int cipher_init(uint32_t number, tz_cipher_ctx **ctx, bool quiet) {
  uint32_t alg;
  if (number == TZ_CIPHER_AES128) {
    alg = QSEE_CIPHER_AES128;
  } else if (number == TZ_CIPHER_AES256) {
    alg = QSEE_CIPHER_AES256;
  } else {
    if (!quiet) TZ_ERR_AS("tz_cipher_init", "unsupported cipher %u", number);
    return -1;
  }
  if (!ctx) return -1;
  tz_cipher_ctx *c = static_cast<tz_cipher_ctx *>(tz_malloc(sizeof(tz_cipher_ctx)));
  if (!c) {
    if (!quiet) TZ_ERR_AS("tz_cipher_init", "malloc fail");
    return -1;
  }
  // Zeroing starts the context with an empty buffer and, as kEncrypt is 0, in the encrypt
  // direction until tz_cipher_set_dir changes it.
  std::memset(c, 0, sizeof *c);
  c->number = number;
  int rc = qsee_cipher_init(alg, &c->pctx);
  if (rc != 0) {
    tz_free(c);
    return rc;
  }
  *ctx = c;
  return 0;
}
}  // namespace

int tz_cipher_init(uint32_t number, tz_cipher_ctx **ctx) { return cipher_init(number, ctx, false); }

int tz_cipher_init_quiet(uint32_t number, tz_cipher_ctx **ctx) { return cipher_init(number, ctx, true); }

int tz_cipher_set_key(tz_cipher_ctx *ctx, const uint8_t *key, uint32_t len) {
  if (!ctx) return -1;
  return qsee_cipher_set_param(ctx->pctx, QSEE_CIPHER_PARAM_KEY, key, len);
}

int tz_cipher_set_iv(tz_cipher_ctx *ctx, const uint8_t *iv, uint32_t len) {
  if (!ctx) return -1;
  return qsee_cipher_set_param(ctx->pctx, QSEE_CIPHER_PARAM_IV, iv, len);
}

int tz_cipher_set_mode(tz_cipher_ctx *ctx, uint32_t mode) {
  if (!ctx || mode != 0) {
    TZ_ERR("unsupported cipher mode %u", mode);
    return -1;
  }
  uint32_t cbc = QSEE_CIPHER_MODE_CBC;
  return qsee_cipher_set_param(ctx->pctx, QSEE_CIPHER_PARAM_MODE, &cbc, sizeof cbc);
}

// The direction is only recorded here, for tz_cipher_update and tz_cipher_finish to pick their
// path. The dec_ functions decrypt whatever it says.
int tz_cipher_set_dir(tz_cipher_ctx *ctx, uint32_t dir) {
  if (!ctx || (dir != kEncrypt && dir != kDecrypt)) return -1;
  ctx->dir = dir;
  return 0;
}

int tz_cipher_update(tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                     uint32_t *out_len) {
  if (!ctx) return -1;
  if (ctx->dir == kEncrypt) return enc_update(ctx, in, len, out, out_len);
  if (ctx->dir == kDecrypt) return tz_cipher_dec_update(ctx, in, len, out, out_len);
  return -1;
}

int tz_cipher_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  if (!ctx) return -1;
  if (ctx->dir == kEncrypt) return enc_finish(ctx, out, out_len);
  if (ctx->dir == kDecrypt) return tz_cipher_dec_finish(ctx, out, out_len);
  return -1;
}

int tz_cipher_dec_update(tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                         uint32_t *out_len) {
  return stream(ctx, qsee_cipher_decrypt, true, in, len, out, out_len);
}

namespace {
// The held-back block must be whole; its last byte p (1..16) gives the
// padding, and every one of the last p bytes must equal p. A failure is
// logged unless `quiet`.
int dec_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len, bool quiet) {
  if (!ctx || !out || !out_len) return -1;
  // stream leaves exactly one block here if the ciphertext was a nonzero multiple of 16 bytes.
  // Empty input leaves 0, and 20 bytes leave 4.
  if (ctx->count != kBlock) {
    clear_buffer(ctx);
    if (!quiet) TZ_ERR_AS("tz_cipher_dec_finish", "cipher final block failed");
    return -1;
  }
  uint32_t n = kBlock;
  int rc = qsee_cipher_decrypt(ctx->pctx, ctx->buf, kBlock, out, &n);
  clear_buffer(ctx);
  if (rc != 0) {
    if (!quiet) TZ_ERR_AS("tz_cipher_dec_finish", "cipher final block failed");
    return rc;
  }
  // Checked without branching on the plaintext bytes.
  uint32_t p = out[kBlock - 1];
  // This range check also covers the loop below: for p above 16, kBlock - p wraps to a huge number
  // and no byte counts as padding.
  uint32_t bad = static_cast<uint32_t>(p == 0) | static_cast<uint32_t>(p > kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) {
    uint32_t in_pad = static_cast<uint32_t>(i >= kBlock - p);
    bad |= in_pad & static_cast<uint32_t>(out[i] != p);
  }
  // The flags are joined into one test, so a bad length byte and a wrong padding byte give the
  // same log line and result, and the decrypted block is wiped.
  if (bad) {
    secure_zero(out, kBlock);
    if (!quiet) TZ_ERR_AS("tz_cipher_dec_finish", "cipher final block failed");
    return -1;
  }
  // With p = 4, bytes 12 to 15 are cleared and the length is 12; with p = 16 the whole block was
  // padding and the length is 0.
  std::memset(out + kBlock - p, 0, p);
  *out_len = kBlock - p;
  return 0;
}
}  // namespace

int tz_cipher_dec_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  return dec_finish(ctx, out, out_len, false);
}

int tz_cipher_dec_finish_quiet(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  return dec_finish(ctx, out, out_len, true);
}

int tz_cipher_free(tz_cipher_ctx *ctx) {
  if (!ctx) return -1;
  // The platform context goes first, while pctx is still readable. The wrapper is released even
  // when this call fails, so ctx must not be used again whatever is returned.
  int rc = qsee_cipher_free_ctx(ctx->pctx);
  secure_zero(ctx, sizeof *ctx);
  tz_free(ctx);
  return rc;
}

uint32_t tz_cipher_get_block_size(tz_cipher_ctx *ctx) {
  (void)ctx;
  return kBlock;
}
