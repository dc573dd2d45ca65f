// Platform crypto services of the host stand-in for the TEE: random bytes,
// SHA-2 hashing, HMAC, AES-CBC without padding, big integers, RSA and
// P-256 ECDSA verification. Every call returns 0 on success and a non-zero
// code on failure unless stated otherwise. Backed by OpenSSL.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Random bytes (operating system CSPRNG) ----
int qsee_get_random_bytes(void *buf, size_t len);

// ---- Hashing ----
enum {
  QSEE_HASH_SHA1 = 1,
  QSEE_HASH_SHA224 = 2,
  QSEE_HASH_SHA256 = 3,
  QSEE_HASH_SHA384 = 4,
  QSEE_HASH_SHA512 = 5,
};
struct qsee_hash_ctx;  // opaque, made by qsee_hash_init

int qsee_hash_init(uint32_t alg, qsee_hash_ctx **ctx);
int qsee_hash_update(qsee_hash_ctx *ctx, const uint8_t *data, uint32_t len);
// Writes the digest into out; fails when cap is smaller than the digest.
int qsee_hash_final(qsee_hash_ctx *ctx, uint8_t *out, uint32_t cap);
int qsee_hash_reset(qsee_hash_ctx *ctx);
int qsee_hash_free_ctx(qsee_hash_ctx *ctx);
// One-shot digest.
int qsee_hash(uint32_t alg, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t cap);
// Digest size of a platform hash identifier, 0 when unknown.
uint32_t qsee_hash_size(uint32_t alg);

// ---- HMAC ----
enum { QSEE_HMAC_SHA1 = 1, QSEE_HMAC_SHA256 = 2, QSEE_HMAC_SHA384 = 3, QSEE_HMAC_SHA512 = 4 };
enum { QSEE_HMAC_PARAM_KEY = 1 };
struct qsee_hmac_ctx;  // opaque

int qsee_hmac_init(uint32_t alg, qsee_hmac_ctx **ctx);
int qsee_hmac_set_param(qsee_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t len);
int qsee_hmac_update(qsee_hmac_ctx *ctx, const uint8_t *data, uint32_t len);
// Writes the MAC into out; fails when cap is smaller than the MAC or no key is set.
int qsee_hmac_final(qsee_hmac_ctx *ctx, uint8_t *out, uint32_t cap);
int qsee_hmac_free_ctx(qsee_hmac_ctx *ctx);

// ---- AES (CBC without padding, chaining across calls) ----
enum { QSEE_CIPHER_AES128 = 0, QSEE_CIPHER_AES256 = 1 };
enum { QSEE_CIPHER_PARAM_KEY = 0, QSEE_CIPHER_PARAM_IV = 1, QSEE_CIPHER_PARAM_MODE = 2 };
enum { QSEE_CIPHER_MODE_ECB = 0, QSEE_CIPHER_MODE_CBC = 1 };
struct qsee_cipher_ctx;  // opaque

int qsee_cipher_init(uint32_t alg, qsee_cipher_ctx **ctx);
// KEY: 16 or 32 bytes by the algorithm; IV: 16 bytes; MODE: a 32-bit value (4 bytes).
int qsee_cipher_set_param(qsee_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t len);
// len must be a multiple of 16; *out_len holds the output capacity on entry
// and the produced count on return.
int qsee_cipher_encrypt(qsee_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                        uint32_t *out_len);
int qsee_cipher_decrypt(qsee_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                        uint32_t *out_len);
int qsee_cipher_free_ctx(qsee_cipher_ctx *ctx);

// ---- Big integers ----
#define QSEE_BIGINT_DIGITS 129
// 129 digits of 32 bits, least significant first; n digits in use; sign
// (0 non-negative).
struct qsee_bigint {
  uint32_t a[QSEE_BIGINT_DIGITS];
  uint32_t n;
  uint32_t sign;
};
// The form in which RSA key values are handed over: a reference to one
// big integer.
struct qsee_s_bigint {
  qsee_bigint *bi;
};

// Allocates a zeroed wrapper and its big integer.
int qsee_util_init_s_bigint(qsee_s_bigint **out);
void qsee_util_free_s_bigint(qsee_s_bigint *s);
// Byte length of the value (digits in use, leading zero bytes not counted);
// 0 for an empty value, -1 for a null one.
int qsee_util_count_bytes(const qsee_bigint *num);
// Reads a big-endian unsigned value; fails when it needs more than 129 digits.
int qsee_BIGINT_read_unsigned_bin(qsee_bigint *num, const uint8_t *bytes, uint32_t len);
// Writes the value big-endian into exactly len bytes (left-padded with zeros);
// fails when it does not fit.
int qsee_BIGINT_write_unsigned_bin(const qsee_bigint *num, uint8_t *bytes, uint32_t len);

// ---- RSA ----
enum { QSEE_RSA_KEY_PUBLIC = 0, QSEE_RSA_KEY_PRIVATE = 1, QSEE_RSA_KEY_GEN = 4 };
enum { QSEE_RSA_PAD_PKCS1_V1_5_SIG = 1, QSEE_RSA_PAD_PKCS1_V1_5_ENC = 2, QSEE_RSA_PAD_PKCS1_OAEP = 3 };
enum {
  QSEE_RSA_HASH_SHA1 = 2,
  QSEE_RSA_HASH_SHA256 = 3,
  QSEE_RSA_HASH_SHA224 = 4,
  QSEE_RSA_HASH_SHA384 = 5,
  QSEE_RSA_HASH_SHA512 = 6,
};
// Platform RSA key: type, bit length, references to e, d, n, p, q, qInv, dP, dQ.
// The RSA calls read only what their type needs: n and e for a public key,
// n, e and d (plus the CRT values when all five are present) for a private one.
struct qsee_rsa_key {
  uint32_t type;
  uint32_t bits;
  qsee_s_bigint *e, *d, *n, *p, *q, *qinv, *dp, *dq;
};
// OAEP parameters: the hash (QSEE_RSA_HASH_*, also used for MGF1) and a label.
struct qsee_rsa_oaep_params {
  uint32_t hashidx;
  const uint8_t *label;
  uint32_t labellen;
};

// Generates a key of size_bytes * 8 bits with the big-endian public exponent;
// fills all eight values (which must be allocated) and bits.
int qsee_rsa_key_gen(qsee_rsa_key *key, int size_bytes, const uint8_t *exp, uint32_t exp_len);
// padding 2 (params ignored) or 3 (params: qsee_rsa_oaep_params). *out_len holds
// the capacity on entry and the produced count on return.
int qsee_rsa_encrypt(const qsee_rsa_key *key, int padding, const void *params, const uint8_t *in,
                     uint32_t len, uint8_t *out, uint32_t *out_len);
int qsee_rsa_decrypt(const qsee_rsa_key *key, int padding, const void *params, const uint8_t *in,
                     uint32_t len, uint8_t *out, uint32_t *out_len);
// PKCS#1 v1.5 (padding 1) over a digest of the hash hashidx (QSEE_RSA_HASH_*).
int qsee_rsa_sign_hash(const qsee_rsa_key *key, int padding, const void *params, uint32_t hashidx,
                       const uint8_t *digest, uint32_t digest_len, uint8_t *sig, uint32_t *sig_len);
// 0 when the signature is valid.
int qsee_rsa_verify_signature(const qsee_rsa_key *key, int padding, const void *params,
                              uint32_t hashidx, const uint8_t *digest, uint32_t digest_len,
                              const uint8_t *sig, uint32_t sig_len);

// ---- ECDSA P-256 verification ----
#define QSEE_ECC_BIGLEN 9
// A value of nine 32-bit words, least significant first (the top word 0 for
// P-256 values).
struct qsee_ecc_bigval_t {
  uint32_t data[QSEE_ECC_BIGLEN];
};
struct qsee_ecc_affine_point_t {
  qsee_ecc_bigval_t x;
  qsee_ecc_bigval_t y;
  int infinity;  // non-zero: the point at infinity (never a valid key)
};
struct qsee_ecdsa_sig_t {
  qsee_ecc_bigval_t r;
  qsee_ecc_bigval_t s;
};
// Verifies an ECDSA P-256 signature over a 32-byte digest; 0 when valid,
// non-zero otherwise (bad key, value out of range, wrong signature).
int qsee_SW_ECDSA_Verify(const qsee_ecc_bigval_t *digest, const qsee_ecc_affine_point_t *pubkey,
                         const qsee_ecdsa_sig_t *sig);
