// Platform RSA on OpenSSL: key generation into the platform key record,
// PKCS#1 v1.5 and OAEP encryption and decryption, PKCS#1 v1.5 signatures
// over a digest. Keys are rebuilt from the record's big integers per call.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/fuzzing.h"
#include "qsee_crypto_internal.h"
#include "host/ta_context.h"

namespace {

// Clears the number before freeing it, since these hold private key parts as well as public ones.
struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
// Drops one reference; the key itself goes with its last holder, which the reuse list in
// qsee_rsa_key_gen relies on.
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
// Lets the many early returns below release an operation context without cleanup code of their
// own.
struct PctxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};

// Maps the platform's hash index for both OAEP and signatures; null for an unknown index, which
// the callers refuse.
const EVP_MD *rsa_md(uint32_t hashidx) {
  switch (hashidx) {
    case QSEE_RSA_HASH_SHA1: return EVP_sha1();
    case QSEE_RSA_HASH_SHA256: return EVP_sha256();
    case QSEE_RSA_HASH_SHA224: return EVP_sha224();
    case QSEE_RSA_HASH_SHA384: return EVP_sha384();
    case QSEE_RSA_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// A missing number, a zero and a digit count out of range (where the byte count is -1) all count
// as no value.
bool has_value(const qsee_s_bigint *s) {
  return s && s->bi && qsee_util_count_bytes(s->bi) > 0;
}

// Null both for an absent value and for a failed conversion, so one test at the caller covers the
// two.
BnPtr bn_of(const qsee_s_bigint *s) {
  return BnPtr(has_value(s) ? qsee_crypto::bn_from_bigint(s->bi) : nullptr);
}

// Builds an OpenSSL key from the record: public (n, e) or private (n, e, d and,
// when all five are present, the CRT values).
PkeyPtr key_of(const qsee_rsa_key *key, bool priv) {
  if (!key) return nullptr;
  // Both kinds of key need the modulus and the public exponent; a record without either gives no
  // key.
  BnPtr n = bn_of(key->n), e = bn_of(key->e);
  if (!n || !e) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  // Declared outside the block below because the builder only refers to pushed numbers: they must
  // live until OSSL_PARAM_BLD_to_param has copied them.
  BnPtr d, p, q, dp, dq, qinv;
  if (priv) {
    d = bn_of(key->d);
    if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get())) return nullptr;
    p = bn_of(key->p);
    q = bn_of(key->q);
    dp = bn_of(key->dp);
    dq = bn_of(key->dq);
    qinv = bn_of(key->qinv);
    // The CRT values speed up private operations but are not required. If one of the five is
    // absent or zero, none is passed and the key works from n, e and d.
    if (p && q && dp && dq && qinv) {
      if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        return nullptr;
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY *pk = nullptr;
  // The selection must match what was pushed: a key pair takes in d and the CRT values, a public
  // key just n and e.
  if (EVP_PKEY_fromdata(ctx.get(), &pk, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  return PkeyPtr(pk);
}

// Sets the padding (and for OAEP the hashes and label) on an operation context.
int set_enc_padding(EVP_PKEY_CTX *ctx, int padding, const void *params) {
  // This padding has no parameters of its own, so params is not looked at and may be null.
  if (padding == QSEE_RSA_PAD_PKCS1_V1_5_ENC) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) return -1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // Report bad padding as an error rather than a random message.
    unsigned int off = 0;
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                       OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, p);
#endif
    return 0;
  }
  // OAEP cannot do without its parameter record, which names the hash and an optional label.
  if (padding != QSEE_RSA_PAD_PKCS1_OAEP || !params) return -1;
  const qsee_rsa_oaep_params *op = static_cast<const qsee_rsa_oaep_params *>(params);
  const EVP_MD *md = rsa_md(op->hashidx);
  if (!md || (!op->label && op->labellen)) return -1;
  // One hash serves both the label and the MGF1 mask, so both sides must agree on this single
  // index.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) != 1)
    return -1;
  if (op->labellen) {
    // On success the context takes over the label and frees it later, so it is given a copy in
    // OpenSSL memory and never the caller's pointer. On failure the copy still belongs here. With
    // no label, OpenSSL's default, the empty label, applies.
    void *label = OPENSSL_memdup(op->label, op->labellen);
    if (!label) return -1;
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(op->labellen)) != 1) {
      OPENSSL_free(label);
      return -1;
    }
  }
  return 0;
}

// Copies one component of an OpenSSL key, chosen by parameter name, into the record. The
// destination number must already be allocated, for instance by qsee_util_init_s_bigint.
int write_value(qsee_s_bigint *dst, const EVP_PKEY *pk, const char *name) {
  if (!dst || !dst->bi) return -1;
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which hold then clears and
  // frees.
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(pk, name, &bn) != 1) return -1;
  BnPtr hold(bn);
  return qsee_crypto::bigint_from_bn(dst->bi, bn);
}

}  // namespace

// Generates a key and fills all eight numbers of the record, which the caller must have allocated.
// size_bytes is the modulus length, from 128 to 129 * 4 - 4 = 512, so 1024 to 4096 bits. The
// exponent is big-endian, 1 to 8 bytes long and odd: 01 00 01 is 65537.
int qsee_rsa_key_gen(qsee_rsa_key *key, int size_bytes, const uint8_t *exp, uint32_t exp_len) {
  HOST_SERVICE;
  if (!key || !exp || exp_len == 0 || exp_len > 8 || size_bytes < 128 ||
      size_bytes > QSEE_BIGINT_DIGITS * 4 - 4)
    return -1;
  BnPtr e(BN_bin2bn(exp, static_cast<int>(exp_len), nullptr));
  if (!e || BN_is_zero(e.get()) || !BN_is_odd(e.get())) return -1;
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), size_bytes * 8) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1)
    return -1;
  EVP_PKEY *raw = nullptr;
  PkeyPtr pk;
  // Fuzzing: one key per size and exponent, made on first use.
  static std::vector<std::pair<std::vector<uint8_t>, PkeyPtr>> reused;
  // The lookup key is the exponent bytes followed by two size bytes, low one first. Exponent 01 00
  // 01 with 256 bytes gives 01 00 01 00 01. The size always takes the last two places, so
  // different pairs cannot collide.
  std::vector<uint8_t> what(exp, exp + exp_len);
  what.push_back(static_cast<uint8_t>(size_bytes));
  what.push_back(static_cast<uint8_t>(size_bytes >> 8));
  for (auto &r : reused)
    if (host_fuzz_fast() && r.first == what) raw = r.second.get();
  if (raw) {
    // pk below releases one reference at the end of the call, so a reused key needs one more or
    // the list would be left with a freed key.
    EVP_PKEY_up_ref(raw);
  } else {
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return -1;
    if (host_fuzz_fast()) {
      // Two owners from here on: the list keeps one reference and pk the other.
      EVP_PKEY_up_ref(raw);
      reused.emplace_back(what, PkeyPtr(raw));
    }
  }
  pk.reset(raw);
  // The numbers are written in turn, so a failure part way leaves the record partly filled; it
  // must not be used after -1.
  if (write_value(key->n, raw, OSSL_PKEY_PARAM_RSA_N) || write_value(key->e, raw, OSSL_PKEY_PARAM_RSA_E) ||
      write_value(key->d, raw, OSSL_PKEY_PARAM_RSA_D) ||
      write_value(key->p, raw, OSSL_PKEY_PARAM_RSA_FACTOR1) ||
      write_value(key->q, raw, OSSL_PKEY_PARAM_RSA_FACTOR2) ||
      write_value(key->dp, raw, OSSL_PKEY_PARAM_RSA_EXPONENT1) ||
      write_value(key->dq, raw, OSSL_PKEY_PARAM_RSA_EXPONENT2) ||
      write_value(key->qinv, raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
    return -1;
  // Set last, once every number has been stored.
  key->bits = static_cast<uint32_t>(EVP_PKEY_get_bits(raw));
  return 0;
}

// Encrypts with the public half. *out_len is the room in out on entry and the ciphertext length on
// success; on failure it keeps its value.
int qsee_rsa_encrypt(const qsee_rsa_key *key, int padding, const void *params, const uint8_t *in,
                     uint32_t len, uint8_t *out, uint32_t *out_len) {
  HOST_SERVICE;
  if ((!in && len) || !out || !out_len) return -1;
  static const uint8_t empty = 0;
  // An empty message may come with a null pointer; OpenSSL is given a valid one with length 0.
  if (!in) in = &empty;
  PkeyPtr pk = key_of(key, false);
  if (!pk) return -1;
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || set_enc_padding(ctx.get(), padding, params))
    return -1;
  size_t need = 0;
  // The first call, without an output buffer, only asks for the size, which for RSA is the modulus
  // size: a 2048-bit key needs 256 bytes of room, however short the message.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &need, in, len) != 1 || need > *out_len) return -1;
  size_t n = *out_len;
  if (EVP_PKEY_encrypt(ctx.get(), out, &n, in, len) != 1) return -1;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

// Decrypts with the private half. Bad padding, an unusable key and too little room all give -1,
// and out and *out_len change only on success.
int qsee_rsa_decrypt(const qsee_rsa_key *key, int padding, const void *params, const uint8_t *in,
                     uint32_t len, uint8_t *out, uint32_t *out_len) {
  HOST_SERVICE;
  if (!in || !out || !out_len) return -1;
  PkeyPtr pk = key_of(key, true);
  if (!pk) return -1;
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || set_enc_padding(ctx.get(), padding, params))
    return -1;
  // Decrypt into a block of the modulus size, then hand over what fits.
  size_t cap = static_cast<size_t>(EVP_PKEY_get_size(pk.get()));
  // OpenSSL may ask for room of the full modulus size even when the message is short. With a
  // 2048-bit key this block has 256 bytes, while a 32-byte message needs only 32 in the caller's
  // buffer.
  std::vector<uint8_t> tmp(cap);
  size_t n = cap;
  int ok = EVP_PKEY_decrypt(ctx.get(), tmp.data(), &n, in, len);
  int rc = -1;
  if (ok == 1 && n <= *out_len) {
    if (n) std::memcpy(out, tmp.data(), n);
    *out_len = static_cast<uint32_t>(n);
    rc = 0;
  }
  // Reached after success and failure alike, so no plaintext stays behind in the released block.
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return rc;
}

namespace {
// A PKCS#1 v1.5 signing (or verifying) context over a digest of md.
PctxPtr pkcs1_signature_ctx(EVP_PKEY *pk, const EVP_MD *md, bool sign) {
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
  // The init call fixes the operation and has to come first; padding and digest can only be set on
  // an initialised context. Naming the digest makes OpenSSL put its identifier into the signed
  // block, so the hash is bound to the signature.
  if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return nullptr;
  return ctx;
}
}  // namespace

// Signs a digest the caller has already computed; nothing is hashed here. *sig_len is the room in
// sig on entry and the signature length on success.
int qsee_rsa_sign_hash(const qsee_rsa_key *key, int padding, const void *params, uint32_t hashidx,
                       const uint8_t *digest, uint32_t digest_len, uint8_t *sig, uint32_t *sig_len) {
  HOST_SERVICE;
  (void)params;
  const EVP_MD *md = rsa_md(hashidx);
  // The digest must have exactly the length of the named hash, for example 32 bytes for SHA-256.
  if (padding != QSEE_RSA_PAD_PKCS1_V1_5_SIG || !md || !digest || !sig || !sig_len ||
      digest_len != static_cast<uint32_t>(EVP_MD_get_size(md)))
    return -1;
  // Signing needs d, so a record that holds only n and e is refused here.
  PkeyPtr pk = key_of(key, true);
  if (!pk) return -1;
  PctxPtr ctx = pkcs1_signature_ctx(pk.get(), md, true);
  if (!ctx) return -1;
  size_t need = 0;
  // Size query first, as in qsee_rsa_encrypt: a buffer shorter than the modulus is refused before
  // the signature is made.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &need, digest, digest_len) != 1 || need > *sig_len)
    return -1;
  size_t n = *sig_len;
  if (EVP_PKEY_sign(ctx.get(), sig, &n, digest, digest_len) != 1) return -1;
  *sig_len = static_cast<uint32_t>(n);
  return 0;
}

// Returns 0 when the signature matches, 1 when it does not, and -1 when the arguments or the key
// cannot be used, so callers can tell a wrong signature from a wrong call.
int qsee_rsa_verify_signature(const qsee_rsa_key *key, int padding, const void *params,
                              uint32_t hashidx, const uint8_t *digest, uint32_t digest_len,
                              const uint8_t *sig, uint32_t sig_len) {
  HOST_SERVICE;
  (void)params;
  const EVP_MD *md = rsa_md(hashidx);
  if (padding != QSEE_RSA_PAD_PKCS1_V1_5_SIG || !md || !digest || !sig ||
      digest_len != static_cast<uint32_t>(EVP_MD_get_size(md)))
    return -1;
  // Only n and e are read, so a record without private values is enough.
  PkeyPtr pk = key_of(key, false);
  if (!pk) return -1;
  PctxPtr ctx = pkcs1_signature_ctx(pk.get(), md, false);
  if (!ctx) return -1;
  // A signature must be exactly the modulus size.
  if (sig_len != static_cast<uint32_t>(EVP_PKEY_get_size(pk.get()))) return 1;
  // Negative results of EVP_PKEY_verify also end as 1, so 0 comes back for a confirmed signature
  // only.
  return EVP_PKEY_verify(ctx.get(), sig, sig_len, digest, digest_len) == 1 ? 0 : 1;
}
