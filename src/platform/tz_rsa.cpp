// Platform big integers and the platform RSA key record: allocation, value
// import and export, and the RSA operations with the key type each needs.
#include <cstring>

#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {

constexpr uint32_t kMaxValueBytes = TZ_BIGINT_MAX_BYTES;

// The record as the platform calls see it; the big integers are shared.
qsee_rsa_key platform_view(const tz_rsa_key *key, uint32_t type) {
  qsee_rsa_key v;
  v.type = type;
  v.bits = key->bits;
  v.e = key->e;
  v.d = key->d;
  v.n = key->n;
  v.p = key->p;
  v.q = key->q;
  v.qinv = key->qinv;
  v.dp = key->dp;
  v.dq = key->dq;
  return v;
}

// Gives loops access to the eight references by index, in the record's order from e (0) to dq (7).
// The index is not checked, and a new big integer needs an entry here to be allocated and
// released.
qsee_s_bigint **slot(tz_rsa_key *key, int i) {
  qsee_s_bigint **slots[8] = {&key->e, &key->d, &key->n, &key->p,
                              &key->q, &key->qinv, &key->dp, &key->dq};
  return slots[i];
}

bool has_bytes(const qsee_s_bigint *v) { return v && v->bi && qsee_util_count_bytes(v->bi) >= 1; }

// Replaces the key's reference with a given one, which the key then owns.
void take(qsee_s_bigint **dst, qsee_s_bigint *src) {
  // Importing a value the key already holds, such as one obtained from tz_rsa_key_export, must
  // change nothing; otherwise the free below would leave the key pointing at released memory.
  if (*dst == src) return;
  qsee_util_free_s_bigint(*dst);
  *dst = src;
}

// OAEP needs params to name its hash, PKCS#1 encryption needs none, and the signing padding is
// refused here.
bool padding_ok(uint32_t padding, const qsee_rsa_oaep_params *params) {
  if (padding == TZ_RSA_PAD_PKCS1_ENC) return true;
  return padding == TZ_RSA_PAD_OAEP && params != nullptr;
}

}  // namespace

int tz_init_bignum(qsee_bigint **out) {
  if (!out) return -1;
  qsee_bigint *num = static_cast<qsee_bigint *>(tz_malloc(sizeof(qsee_bigint)));
  if (!num) {
    TZ_ERR("malloc fail");
    return -1;
  }
  std::memset(num, 0, sizeof *num);
  *out = num;
  return 0;
}

int tz_free_bignum(qsee_bigint *num) {
  if (num) {
    std::memset(num, 0, sizeof *num);
    tz_free(num);
  }
  return 0;
}

int tz_bigint_read_bin(qsee_bigint *num, const uint8_t *bytes, uint32_t len) {
  if (!num || (!bytes && len)) return -1;
  // A platform big integer has a fixed number of digits, so longer input is refused before the
  // platform reads it.
  if (len > kMaxValueBytes) {
    TZ_ERR("big integer of %u bytes is too long", len);
    return -1;
  }
  int rc = qsee_BIGINT_read_unsigned_bin(num, bytes, len);
  if (rc != 0) return rc;
  // n counts 4-byte digits, rounded up: 256 bytes give 64 and 5 bytes give 2. Inputs of up to 3
  // bytes, such as the exponent 65537, also get 2.
  num->n = len > 3 ? (len + 3) / 4 : 2;
  num->sign = 0;
  return 0;
}

int tz_bigint_get_bytes(const qsee_bigint *num) { return qsee_util_count_bytes(num); }

int tz_bigint_write_bin(const qsee_bigint *num, uint8_t *bytes, uint32_t len) {
  if (!num || (!bytes && len)) return -1;
  // Any platform error becomes -1, as the header promises for a value that does not fit.
  return qsee_BIGINT_write_unsigned_bin(num, bytes, len) == 0 ? 0 : -1;
}

int tz_rsa_key_init(tz_rsa_key **out) {
  if (!out) return -1;
  tz_rsa_key *key = static_cast<tz_rsa_key *>(tz_malloc(sizeof(tz_rsa_key)));
  if (!key) {
    TZ_ERR("malloc fail");
    return -1;
  }
  // The references must be null before the loop: if the fourth allocation fails, tz_rsa_key_free
  // releases the first three and skips the rest.
  std::memset(key, 0, sizeof *key);
  for (int i = 0; i < 8; ++i) {
    if (qsee_util_init_s_bigint(slot(key, i)) != 0) {
      *slot(key, i) = nullptr;
      tz_rsa_key_free(key);
      TZ_ERR("init big integer fail");
      return -1;
    }
  }
  *out = key;
  return 0;
}

// Releases the key and its big integers, so references handed out by tz_rsa_key_export are invalid
// afterwards. A null key is accepted and returns 0.
int tz_rsa_key_free(tz_rsa_key *key) {
  if (!key) return 0;
  for (int i = 0; i < 8; ++i) {
    qsee_s_bigint **s = slot(key, i);
    if (*s) qsee_util_free_s_bigint(*s);
    *s = nullptr;
  }
  std::memset(key, 0, sizeof *key);
  tz_free(key);
  return 0;
}

// Hands out the key's own values (still owned by the key); a reference is set
// only when that value holds at least one byte.
int tz_rsa_key_export(tz_rsa_key *key, qsee_s_bigint **n, qsee_s_bigint **e, qsee_s_bigint **d,
                      qsee_s_bigint **p, qsee_s_bigint **q, qsee_s_bigint **dp,
                      qsee_s_bigint **qinv, qsee_s_bigint **dq) {
  if (!key) return -1;
  struct {
    qsee_s_bigint **out;
    qsee_s_bigint *value;
  } map[] = {{n, key->n}, {e, key->e}, {d, key->d},       {p, key->p},
             {q, key->q}, {dp, key->dp}, {qinv, key->qinv}, {dq, key->dq}};
  // An output whose value is absent is left untouched and 0 is still returned, so callers should
  // set their references to null first to tell which parts exist.
  for (auto &m : map)
    if (m.out && has_bytes(m.value)) *m.out = m.value;
  return 0;
}

// Sets n and e when both are given, d when given, p and q when both are
// given, the CRT values when all three are given. The key takes ownership
// of what it is given and releases the values they replace.
int tz_rsa_key_inport(tz_rsa_key *key, qsee_s_bigint *n, qsee_s_bigint *e, qsee_s_bigint *d,
                      qsee_s_bigint *p, qsee_s_bigint *q, qsee_s_bigint *dp,
                      qsee_s_bigint *qinv, qsee_s_bigint *dq) {
  if (!key) return -1;
  // Values are taken in groups. With n but no e, neither is taken, the result is still 0, and the
  // given value stays with the caller to release.
  if (n && e) {
    take(&key->n, n);
    take(&key->e, e);
  }
  if (d) take(&key->d, d);
  if (p && q) {
    take(&key->p, p);
    take(&key->q, q);
  }
  if (dp && qinv && dq) {
    take(&key->dp, dp);
    take(&key->qinv, qinv);
    take(&key->dq, dq);
  }
  return 0;
}

int tz_rsa_key_gen(tz_rsa_key *key, uint32_t size_bytes, const uint8_t *exp, uint32_t exp_len) {
  // The size is in bytes, so RSA-2048 is requested with 256.
  if (!key || size_bytes > kMaxValueBytes) return -1;
  key->type = QSEE_RSA_KEY_GEN;
  qsee_rsa_key v = platform_view(key, QSEE_RSA_KEY_GEN);
  int rc = qsee_rsa_key_gen(&v, static_cast<int>(size_bytes), exp, exp_len);
  // The platform works on the view, so its bit length has to be copied back; the generated numbers
  // are already in the key through the shared references.
  if (rc == 0) key->bits = v.bits;
  return rc;
}

int tz_rsa_encrypt(tz_rsa_key *key, uint32_t padding, const qsee_rsa_oaep_params *params,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!key || !padding_ok(padding, params)) {
    TZ_ERR("unsupported rsa padding %u", padding);
    return -1;
  }
  // The type is set for each operation, so one record can serve for encryption and decryption in
  // turn; afterwards it shows the last operation attempted.
  key->type = QSEE_RSA_KEY_PUBLIC;
  qsee_rsa_key v = platform_view(key, key->type);
  return qsee_rsa_encrypt(&v, static_cast<int>(padding),
                          padding == TZ_RSA_PAD_OAEP ? params : nullptr, in, len, out, out_len);
}

int tz_rsa_decrypt(tz_rsa_key *key, uint32_t padding, const qsee_rsa_oaep_params *params,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  if (!key || !padding_ok(padding, params)) {
    TZ_ERR("unsupported rsa padding %u", padding);
    return -1;
  }
  key->type = QSEE_RSA_KEY_PRIVATE;
  qsee_rsa_key v = platform_view(key, key->type);
  // params are passed on only for OAEP; with PKCS#1 padding a given pointer is ignored.
  return qsee_rsa_decrypt(&v, static_cast<int>(padding),
                          padding == TZ_RSA_PAD_OAEP ? params : nullptr, in, len, out, out_len);
}

int tz_rsa_sign_hash(tz_rsa_key *key, uint32_t padding, uint32_t hash, const uint8_t *digest,
                     uint32_t digest_len, uint8_t *sig, uint32_t *sig_len) {
  if (!key) return -1;
  key->type = QSEE_RSA_KEY_PRIVATE;
  qsee_rsa_key v = platform_view(key, key->type);
  // Takes a finished digest, not the message. padding and hash go to the platform unchecked, and
  // its result is returned unchanged.
  return qsee_rsa_sign_hash(&v, static_cast<int>(padding), nullptr, hash, digest, digest_len, sig,
                            sig_len);
}

int tz_rsa_verify_signature(tz_rsa_key *key, uint32_t padding, uint32_t hash, const uint8_t *digest,
                            uint32_t digest_len, const uint8_t *sig, uint32_t sig_len) {
  if (!key) return -1;
  // Verification uses the public key type, so a record from which only n and e were imported is
  // meant to be enough.
  key->type = QSEE_RSA_KEY_PUBLIC;
  qsee_rsa_key v = platform_view(key, key->type);
  return qsee_rsa_verify_signature(&v, static_cast<int>(padding), nullptr, hash, digest,
                                   digest_len, sig, sig_len);
}
