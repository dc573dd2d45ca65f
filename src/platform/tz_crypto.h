// Crypto wrappers: fixed platform algorithm numbers behind random bytes,
// SHA-2, HMAC, AES-CBC with PKCS#7 padding, big integers, the platform RSA key
// record and RSA operations, and RSA key conversions to and from mbedtls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mbedtls/pk.h>
#include "qsee/qsee_crypto.h"

// Layer algorithm numbers.
enum { TZ_HASH_SHA256 = 0, TZ_HASH_SHA384 = 1, TZ_HASH_SHA512 = 2 };
enum { TZ_HMAC_SHA256 = 0, TZ_HMAC_SHA384 = 1, TZ_HMAC_SHA512 = 2 };
enum { TZ_CIPHER_AES128 = 0, TZ_CIPHER_AES256 = 2 };
enum { TZ_RSA_PAD_PKCS1_SIGN = 1, TZ_RSA_PAD_PKCS1_ENC = 2, TZ_RSA_PAD_OAEP = 3 };
enum { TZ_RSA_HASH_SHA1 = 2, TZ_RSA_HASH_SHA256 = 3, TZ_RSA_HASH_SHA224 = 4,
       TZ_RSA_HASH_SHA384 = 5, TZ_RSA_HASH_SHA512 = 6 };

// Platform RSA key record: type, bit length, eight big-integer references in
// the order e, d, n, p, q, qInv, dP, dQ.
struct tz_rsa_key {
  uint32_t type;
  uint32_t bits;
  qsee_s_bigint *e, *d, *n, *p, *q, *qinv, *dp, *dq;
};

struct tz_hmac_ctx;
struct tz_cipher_ctx;

int tz_get_random_bytes(void *buf, size_t len);
// Seeds the JSON library's hash tables from tz_get_random_bytes; call before
// the first JSON object is made (later calls change nothing).
void tz_seed_json(void);

int tz_hash_init(uint32_t number, qsee_hash_ctx **ctx);
int tz_hash_update(qsee_hash_ctx *ctx, const uint8_t *data, uint32_t len);
int tz_hash_finish(qsee_hash_ctx *ctx, uint8_t *out, uint32_t *len);
int tz_hash_reset(qsee_hash_ctx *ctx);
int tz_hash_free(qsee_hash_ctx *ctx);
int tz_hash_256(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len);

int tz_hmac_init(uint32_t number, tz_hmac_ctx **ctx);
// tz_hmac_init without its log lines, for a caller that lets another path
// decide (and log) when this one cannot start.
int tz_hmac_init_quiet(uint32_t number, tz_hmac_ctx **ctx);
int tz_hmac_set_key(tz_hmac_ctx *ctx, const uint8_t *key, uint32_t len);
int tz_hmac_update(tz_hmac_ctx *ctx, const uint8_t *data, uint32_t len);
int tz_hmac_finish(tz_hmac_ctx *ctx, uint8_t *out, uint32_t cap);
uint32_t tz_hmac_get_hash_size(tz_hmac_ctx *ctx);
int tz_hmac_free(tz_hmac_ctx *ctx);

int tz_cipher_init(uint32_t number, tz_cipher_ctx **ctx);
// tz_cipher_init without its log lines (see tz_hmac_init_quiet).
int tz_cipher_init_quiet(uint32_t number, tz_cipher_ctx **ctx);
int tz_cipher_set_key(tz_cipher_ctx *ctx, const uint8_t *key, uint32_t len);
int tz_cipher_set_iv(tz_cipher_ctx *ctx, const uint8_t *iv, uint32_t len);
int tz_cipher_set_mode(tz_cipher_ctx *ctx, uint32_t mode);
int tz_cipher_set_dir(tz_cipher_ctx *ctx, uint32_t dir);
int tz_cipher_update(tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
int tz_cipher_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len);
int tz_cipher_dec_update(tz_cipher_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
int tz_cipher_dec_finish(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len);
// tz_cipher_dec_finish without its log line, for a caller that lets another
// decryption decide (and log) when this one fails.
int tz_cipher_dec_finish_quiet(tz_cipher_ctx *ctx, uint8_t *out, uint32_t *out_len);
int tz_cipher_free(tz_cipher_ctx *ctx);
uint32_t tz_cipher_get_block_size(tz_cipher_ctx *ctx);

int tz_init_bignum(qsee_bigint **out);
int tz_free_bignum(qsee_bigint *num);
int tz_bigint_read_bin(qsee_bigint *num, const uint8_t *bytes, uint32_t len);
int tz_bigint_get_bytes(const qsee_bigint *num);
// Writes the value big-endian into exactly len bytes, left-padded with zeros;
// -1 when it does not fit.
int tz_bigint_write_bin(const qsee_bigint *num, uint8_t *bytes, uint32_t len);
// Longest value a platform big integer holds, in bytes.
constexpr uint32_t TZ_BIGINT_MAX_BYTES = QSEE_BIGINT_DIGITS * 4;

int tz_rsa_key_init(tz_rsa_key **out);
int tz_rsa_key_free(tz_rsa_key *key);
int tz_rsa_key_export(tz_rsa_key *key, qsee_s_bigint **n, qsee_s_bigint **e, qsee_s_bigint **d,
                      qsee_s_bigint **p, qsee_s_bigint **q, qsee_s_bigint **dp,
                      qsee_s_bigint **qinv, qsee_s_bigint **dq);
int tz_rsa_key_inport(tz_rsa_key *key, qsee_s_bigint *n, qsee_s_bigint *e, qsee_s_bigint *d,
                      qsee_s_bigint *p, qsee_s_bigint *q, qsee_s_bigint *dp,
                      qsee_s_bigint *qinv, qsee_s_bigint *dq);
int tz_rsa_key_gen(tz_rsa_key *key, uint32_t size_bytes, const uint8_t *exp, uint32_t exp_len);
// padding TZ_RSA_PAD_PKCS1_ENC (params null) or TZ_RSA_PAD_OAEP (params: hash number).
int tz_rsa_encrypt(tz_rsa_key *key, uint32_t padding, const qsee_rsa_oaep_params *params,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
int tz_rsa_decrypt(tz_rsa_key *key, uint32_t padding, const qsee_rsa_oaep_params *params,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
int tz_rsa_sign_hash(tz_rsa_key *key, uint32_t padding, uint32_t hash, const uint8_t *digest,
                     uint32_t digest_len, uint8_t *sig, uint32_t *sig_len);
int tz_rsa_verify_signature(tz_rsa_key *key, uint32_t padding, uint32_t hash, const uint8_t *digest,
                            uint32_t digest_len, const uint8_t *sig, uint32_t sig_len);

// RSA-2048, e = 65537, generated on the platform into an mbedtls key; release
// with mbedtls_pk_free + tz_free (see tz_pk_free).
mbedtls_pk_context *generate_rsa(void);
void tz_pk_free(mbedtls_pk_context *pk);
tz_rsa_key *tz_rsa_from_mbedtls(const mbedtls_pk_context *pk);
tz_rsa_key *tz_rsa_from_crt(const uint8_t *crt, uint32_t len);
tz_rsa_key *tz_rsa_from_pem(const uint8_t *pem, uint32_t len);
tz_rsa_key *tz_rsa_pub_from_pem(const uint8_t *pem, uint32_t len);

// mbedtls self-tests, run quietly.
int tz_crypto_self_test(void);
