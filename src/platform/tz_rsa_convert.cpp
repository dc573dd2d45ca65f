// RSA keys between mbedtls and the platform: RSA-2048 generation on the
// platform into an mbedtls key, and parsed keys (certificate, private PEM,
// public PEM) into platform key records. Values travel as big-endian bytes,
// so the two sides need not share their digit sizes; a value longer than a
// platform big integer holds is refused.
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <initializer_list>

#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {

// Moves RSA values in both directions through a fixed stack buffer that is wiped after use.
// Generation fills a new mbedtls key by way of platform_to_rsa and to_mpi, while the three parsers
// build a temporary mbedtls object and hand its key to tz_rsa_from_mbedtls, which exports the
// values and stores them with to_platform. Calls share no state, temporaries are released before
// return, and a returned key belongs to the caller. The entry points that produce a key log a
// failure and return null.
constexpr uint32_t kMaxValueBytes = QSEE_BIGINT_DIGITS * 4;

// Platform value -> library integer (sign +1).
int to_mpi(mbedtls_mpi *dst, const qsee_s_bigint *src) {
  if (!src || !src->bi) return -1;
  int len = qsee_util_count_bytes(src->bi);
  // An empty value is refused as well as one larger than the stack buffer, so a missing key
  // component stops the conversion here.
  if (len < 1 || static_cast<uint32_t>(len) > kMaxValueBytes) return -1;
  uint8_t bytes[kMaxValueBytes];
  int rc = qsee_BIGINT_write_unsigned_bin(src->bi, bytes, static_cast<uint32_t>(len));
  if (rc == 0) rc = mbedtls_mpi_read_binary(dst, bytes, static_cast<size_t>(len));
  // Runs on the failure path too, because the bytes may be a prime or the private exponent.
  secure_zero(bytes, sizeof bytes);
  return rc == 0 ? 0 : -1;
}

// Library integer -> platform value (sign 0); refuses what does not fit.
int to_platform(qsee_s_bigint *dst, const mbedtls_mpi *src) {
  if (!dst || !dst->bi) return -1;
  size_t len = mbedtls_mpi_size(src);
  if (len > kMaxValueBytes) return -1;
  uint8_t bytes[kMaxValueBytes];
  // Zero has length 0 and skips the write; the absent private parts of a public key pass this way
  // and end with n = 0.
  int rc = len ? mbedtls_mpi_write_binary(src, bytes, len) : 0;
  if (rc == 0) rc = qsee_BIGINT_read_unsigned_bin(dst->bi, bytes, static_cast<uint32_t>(len));
  if (rc == 0) {
    // Digits are 4 bytes, rounded up: 256 bytes give 64 digits, 3 bytes give 1.
    dst->bi->n = static_cast<uint32_t>((len + 3) / 4);
    dst->bi->sign = 0;
  }
  secure_zero(bytes, sizeof bytes);
  return rc == 0 ? 0 : -1;
}

// Copies the platform values into the key object's RSA context.
int platform_to_rsa(mbedtls_rsa_context *rsa, const tz_rsa_key *key) {
  // Stops at the first value that fails and leaves the context partly filled, so the caller must
  // discard the whole key on -1.
  if (to_mpi(&rsa->E, key->e) || to_mpi(&rsa->N, key->n) || to_mpi(&rsa->D, key->d) ||
      to_mpi(&rsa->P, key->p) || to_mpi(&rsa->Q, key->q) || to_mpi(&rsa->QP, key->qinv) ||
      to_mpi(&rsa->DP, key->dp) || to_mpi(&rsa->DQ, key->dq))
    return -1;
  rsa->len = key->bits / 8;
  // The modulus must fill its nominal length: 2048 bits need exactly 256 bytes, and a shorter N is
  // refused.
  if (rsa->len != mbedtls_mpi_size(&rsa->N)) return -1;
  // Catches values that do not belong together, which the separate copies above cannot notice.
  return mbedtls_rsa_check_privkey(rsa) == 0 ? 0 : -1;
}

// Owns the exported values, so every early return in tz_rsa_from_mbedtls releases them.
struct Mpis {
  mbedtls_mpi N, P, Q, D, E, DP, DQ, QP;
  Mpis() {
    for (mbedtls_mpi *m : {&N, &P, &Q, &D, &E, &DP, &DQ, &QP}) mbedtls_mpi_init(m);
  }
  ~Mpis() {
    for (mbedtls_mpi *m : {&N, &P, &Q, &D, &E, &DP, &DQ, &QP}) mbedtls_mpi_free(m);  // zeroes the limbs
  }
  // A copy would share the limb pointers and free them twice.
  Mpis(const Mpis &) = delete;
  Mpis &operator=(const Mpis &) = delete;
};

}  // namespace

mbedtls_pk_context *generate_rsa(void) {
  mbedtls_pk_context *pk = static_cast<mbedtls_pk_context *>(tz_malloc(sizeof(mbedtls_pk_context)));
  if (!pk) {
    tz_print("mbedtls_pk_setup failed, ret = %d", -1);
    return nullptr;
  }
  // Must precede the setup, since tz_pk_free on the failure paths needs an initialised context.
  mbedtls_pk_init(pk);
  int ret = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (ret != 0) {
    tz_print("mbedtls_pk_setup failed, ret = %d", ret);
    tz_pk_free(pk);
    return nullptr;
  }
  tz_rsa_key *key = nullptr;
  if (tz_rsa_key_init(&key) != 0) {
    tz_print("tz_rsa_key_init failed");
    tz_print(" tz_rsa_gen_key failed, ret = %d", -1);
    tz_pk_free(pk);
    return nullptr;
  }
  static const uint8_t kExponent[5] = {0x00, 0x00, 0x01, 0x00, 0x01};
  if (tz_rsa_key_gen(key, 256, kExponent, sizeof kExponent) != 0) {
    tz_print("key gen failedd !!!!");
    tz_rsa_key_free(key);
    tz_print(" tz_rsa_gen_key failed, ret = %d", -1);
    tz_pk_free(pk);
    return nullptr;
  }
  // Points into pk rather than at a new object, so filling it completes the key that is returned.
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
  if (!rsa || platform_to_rsa(rsa, key) != 0) {
    tz_print(" tz_rsa_to mbedtls failed ");
    tz_rsa_key_free(key);
    tz_pk_free(pk);
    return nullptr;
  }
  // The values were copied as bytes, so pk does not depend on the platform key.
  tz_rsa_key_free(key);
  return pk;
}

// For contexts allocated with tz_malloc, as in generate_rsa; the parsers keep theirs on the stack
// and call mbedtls_pk_free alone.
void tz_pk_free(mbedtls_pk_context *pk) {
  if (!pk) return;
  mbedtls_pk_free(pk);
  tz_free(pk);
}

tz_rsa_key *tz_rsa_from_mbedtls(const mbedtls_pk_context *pk) {
  if (!pk || mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) {
    tz_print("public key is not rsa key!!!");
    return nullptr;
  }
  const mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
  Mpis m;
  // The library refuses to export private values from a context lacking any of these five, so a
  // public key must take the other branch.
  bool priv = mbedtls_mpi_cmp_int(&rsa->N, 0) != 0 && mbedtls_mpi_cmp_int(&rsa->P, 0) != 0 &&
              mbedtls_mpi_cmp_int(&rsa->Q, 0) != 0 && mbedtls_mpi_cmp_int(&rsa->D, 0) != 0 &&
              mbedtls_mpi_cmp_int(&rsa->E, 0) != 0;
  int ret;
  if (priv) {
    ret = mbedtls_rsa_export(rsa, &m.N, &m.P, &m.Q, &m.D, &m.E);
    if (ret == 0) ret = mbedtls_rsa_export_crt(rsa, &m.DP, &m.DQ, &m.QP);
  } else {
    // Null skips a value; the members not exported stay zero from the Mpis constructor.
    ret = mbedtls_rsa_export(rsa, &m.N, nullptr, nullptr, nullptr, &m.E);
  }
  if (ret != 0) {
    tz_print(" failed\n  ! could not export RSA parameters\n\n");
    return nullptr;
  }
  tz_rsa_key *key = nullptr;
  if (tz_rsa_key_init(&key) != 0) {
    tz_print("rsa key init fail");
    return nullptr;
  }
  struct {
    qsee_s_bigint *dst;
    const mbedtls_mpi *src;
  } copies[] = {{key->n, &m.N}, {key->e, &m.E},   {key->d, &m.D},  {key->p, &m.P},
                {key->q, &m.Q}, {key->dp, &m.DP}, {key->dq, &m.DQ}, {key->qinv, &m.QP}};
  for (auto &c : copies) {
    if (to_platform(c.dst, c.src) != 0) {
      tz_print("rsa value too long");
      // Drops the values already copied, so a partly filled record is never returned.
      tz_rsa_key_free(key);
      return nullptr;
    }
  }
  key->type = QSEE_RSA_KEY_PUBLIC;
  key->bits = static_cast<uint32_t>(mbedtls_rsa_get_len(rsa));
  return key;
}

tz_rsa_key *tz_rsa_from_crt(const uint8_t *crt, uint32_t len) {
  if (!crt || len == 0) {
    tz_print("x509 parse crt failed, ret = %x", static_cast<unsigned>(-1));
    return nullptr;
  }
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  auto release = on_scope_exit([&] { mbedtls_x509_crt_free(&chain); });
  int ret = mbedtls_x509_crt_parse(&chain, crt, len);
  // A positive result counts certificates that did not parse, so a bundle that is only partly
  // readable is refused too.
  if (ret != 0) {
    tz_print("x509 parse crt failed, ret = %x", static_cast<unsigned>(ret));
    return nullptr;
  }
  if (mbedtls_pk_get_type(&chain.pk) != MBEDTLS_PK_RSA) {
    tz_print("public key is not rsa key!!!");
    return nullptr;
  }
  // Uses the first certificate of the chain; the result holds copies and outlives the release of
  // chain.
  return tz_rsa_from_mbedtls(&chain.pk);
}

tz_rsa_key *tz_rsa_from_pem(const uint8_t *pem, uint32_t len) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  auto release = on_scope_exit([&] { mbedtls_pk_free(&pk); });
  // PEM text needs its terminating NUL counted in len. No password is passed, so an encrypted key
  // fails; null or empty input takes the same error path through -1.
  int ret = pem && len ? mbedtls_pk_parse_key(&pk, pem, len, nullptr, 0) : -1;
  if (ret != 0) {
    tz_print("pk parse failed, ret = %x", static_cast<unsigned>(ret));
    return nullptr;
  }
  return tz_rsa_from_mbedtls(&pk);
}

tz_rsa_key *tz_rsa_pub_from_pem(const uint8_t *pem, uint32_t len) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  auto release = on_scope_exit([&] { mbedtls_pk_free(&pk); });
  // The NUL counts in len here as well. The key parsed has no private parts, so
  // tz_rsa_from_mbedtls stores them as zero.
  int ret = pem && len ? mbedtls_pk_parse_public_key(&pk, pem, len) : -1;
  if (ret != 0) {
    tz_print("pk parse failed, ret = %x", static_cast<unsigned>(ret));
    return nullptr;
  }
  return tz_rsa_from_mbedtls(&pk);
}
