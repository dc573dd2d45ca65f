// RSA key conversions both ways: generate_rsa into mbedtls, written as PEM
// and parsed back into platform keys; certificates (PEM and DER) and PEM
// texts into platform keys that then encrypt, decrypt, sign and verify with
// the mbedtls side; refusals (public text as private key, non-RSA keys,
// values longer than a platform big integer); the quiet library self-tests.
#include <gtest/gtest.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>

#include "crypto_vectors.h"
#include "host/faults.h"
#include "host/heap.h"
#include "platform/tz_crypto.h"
#include "qsee/qsee_heap.h"

using crypto_test::Bytes;

namespace {

int rng(void *, unsigned char *out, size_t len) { return tz_get_random_bytes(out, len) == 0 ? 0 : -1; }

struct KeyFree {
  void operator()(tz_rsa_key *k) const { tz_rsa_key_free(k); }
};
using Key = std::unique_ptr<tz_rsa_key, KeyFree>;
struct PkFree {
  void operator()(mbedtls_pk_context *pk) const { tz_pk_free(pk); }
};
using Pk = std::unique_ptr<mbedtls_pk_context, PkFree>;

const qsee_rsa_oaep_params kOaep256 = {TZ_RSA_HASH_SHA256, nullptr, 0};

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }
uint32_t len_with_nul(const std::string &s) { return static_cast<uint32_t>(s.size() + 1); }

std::string priv_pem(mbedtls_pk_context *pk) {
  unsigned char buf[8192] = {0};
  EXPECT_EQ(mbedtls_pk_write_key_pem(pk, buf, sizeof buf), 0);
  return reinterpret_cast<char *>(buf);
}
std::string pub_pem(mbedtls_pk_context *pk) {
  unsigned char buf[4096] = {0};
  EXPECT_EQ(mbedtls_pk_write_pubkey_pem(pk, buf, sizeof buf), 0);
  return reinterpret_cast<char *>(buf);
}

// A self-signed certificate of the key, PEM (der false) or DER.
std::string self_signed(mbedtls_pk_context *pk, bool der) {
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  mbedtls_mpi_lset(&serial, 7);
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, pk);
  mbedtls_x509write_crt_set_issuer_key(&crt, pk);
  EXPECT_EQ(mbedtls_x509write_crt_set_subject_name(&crt, "CN=conversion test"), 0);
  EXPECT_EQ(mbedtls_x509write_crt_set_issuer_name(&crt, "CN=conversion test"), 0);
  EXPECT_EQ(mbedtls_x509write_crt_set_serial(&crt, &serial), 0);
  EXPECT_EQ(mbedtls_x509write_crt_set_validity(&crt, "20250101000000", "20450101000000"), 0);
  unsigned char buf[8192] = {0};
  std::string out;
  if (der) {
    int n = mbedtls_x509write_crt_der(&crt, buf, sizeof buf, rng, nullptr);
    EXPECT_GT(n, 0);
    if (n > 0) out.assign(reinterpret_cast<char *>(buf + sizeof buf - n), static_cast<size_t>(n));
  } else {
    EXPECT_EQ(mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, rng, nullptr), 0);
    out = reinterpret_cast<char *>(buf);
  }
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  return out;
}

Bytes mpi_bytes(const mbedtls_mpi *m) {
  Bytes b(mbedtls_mpi_size(m));
  EXPECT_EQ(mbedtls_mpi_write_binary(m, b.data(), b.size()), 0);
  return b;
}

Bytes value_bytes(const qsee_s_bigint *v) {
  int n = qsee_util_count_bytes(v->bi);
  EXPECT_GE(n, 0);
  Bytes b(static_cast<size_t>(n > 0 ? n : 0));
  EXPECT_EQ(qsee_BIGINT_write_unsigned_bin(v->bi, b.data(), static_cast<uint32_t>(b.size())), 0);
  return b;
}

// One key pair made for the whole file (generation takes a while).
mbedtls_pk_context *shared_pk() {
  static Pk pk(generate_rsa());
  return pk.get();
}

TEST(CryptoConvert, GeneratedKeyIsACompleteRsa2048Key) {
  mbedtls_pk_context *pk = shared_pk();
  ASSERT_NE(pk, nullptr);
  ASSERT_EQ(mbedtls_pk_get_type(pk), MBEDTLS_PK_RSA);
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
  EXPECT_EQ(mbedtls_rsa_get_len(rsa), 256u);
  EXPECT_EQ(mbedtls_mpi_bitlen(&rsa->N), 2048u);
  EXPECT_EQ(mbedtls_mpi_cmp_int(&rsa->E, 65537), 0);
  EXPECT_EQ(mbedtls_rsa_check_privkey(rsa), 0);
  EXPECT_EQ(rsa->padding, MBEDTLS_RSA_PKCS_V15);
  // The CRT values are the key's own.
  mbedtls_mpi p1, dp;
  mbedtls_mpi_init(&p1);
  mbedtls_mpi_init(&dp);
  ASSERT_EQ(mbedtls_mpi_sub_int(&p1, &rsa->P, 1), 0);
  ASSERT_EQ(mbedtls_mpi_mod_mpi(&dp, &rsa->D, &p1), 0);
  EXPECT_EQ(mbedtls_mpi_cmp_mpi(&dp, &rsa->DP), 0);
  mbedtls_mpi_free(&p1);
  mbedtls_mpi_free(&dp);
  // mbedtls signs with it and verifies its own signature.
  uint8_t hash[32] = {1, 2, 3};
  uint8_t sig[256];
  size_t sig_len = 0;
  ASSERT_EQ(mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, hash, 32, sig, &sig_len, rng, nullptr), 0);
  EXPECT_EQ(mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, hash, 32, sig, sig_len), 0);
}

TEST(CryptoConvert, TwoGeneratedKeysDiffer) {
  Pk other(generate_rsa());
  ASSERT_TRUE(other);
  EXPECT_NE(mpi_bytes(&mbedtls_pk_rsa(*other)->N), mpi_bytes(&mbedtls_pk_rsa(*shared_pk())->N));
}

TEST(CryptoConvert, GeneratedKeyThroughPemBackToThePlatform) {
  mbedtls_pk_context *pk = shared_pk();
  ASSERT_NE(pk, nullptr);
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*pk);
  std::string priv = priv_pem(pk), pub = pub_pem(pk);
  EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  Key key(tz_rsa_from_pem(u8(priv), len_with_nul(priv)));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, 0u);
  EXPECT_EQ(key->bits, 256u);  // the modulus length in bytes
  struct {
    const qsee_s_bigint *platform;
    const mbedtls_mpi *library;
  } pairs[] = {{key->n, &rsa->N}, {key->e, &rsa->E},   {key->d, &rsa->D},   {key->p, &rsa->P},
               {key->q, &rsa->Q}, {key->dp, &rsa->DP}, {key->dq, &rsa->DQ}, {key->qinv, &rsa->QP}};
  for (auto &p : pairs) {
    EXPECT_EQ(value_bytes(p.platform), mpi_bytes(p.library));
    EXPECT_EQ(p.platform->bi->sign, 0u);
    EXPECT_EQ(p.platform->bi->n, (mbedtls_mpi_size(p.library) + 3) / 4);
  }

  Key pub_key(tz_rsa_pub_from_pem(u8(pub), len_with_nul(pub)));
  ASSERT_TRUE(pub_key);
  EXPECT_EQ(value_bytes(pub_key->n), mpi_bytes(&rsa->N));
  EXPECT_EQ(value_bytes(pub_key->e), mpi_bytes(&rsa->E));
  for (const qsee_s_bigint *v : {pub_key->d, pub_key->p, pub_key->q, pub_key->dp, pub_key->dq, pub_key->qinv}) {
    EXPECT_EQ(qsee_util_count_bytes(v->bi), 0);
    EXPECT_EQ(v->bi->n, 0u);
  }

  // Platform operations across the two converted keys.
  Bytes msg(32, 0x33);
  uint8_t ct[256], pt[256];
  uint32_t ct_len = sizeof ct, pt_len = sizeof pt;
  ASSERT_EQ(tz_rsa_encrypt(pub_key.get(), TZ_RSA_PAD_OAEP, &kOaep256, msg.data(), 32, ct, &ct_len), 0);
  ASSERT_EQ(tz_rsa_decrypt(key.get(), TZ_RSA_PAD_OAEP, &kOaep256, ct, ct_len, pt, &pt_len), 0);
  EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
  EXPECT_NE(tz_rsa_decrypt(pub_key.get(), TZ_RSA_PAD_OAEP, &kOaep256, ct, ct_len, pt, &pt_len), 0);

  // mbedtls encrypts (PKCS#1 v1.5), the platform decrypts.
  size_t olen = 0;
  ASSERT_EQ(mbedtls_pk_encrypt(pk, msg.data(), msg.size(), ct, &olen, sizeof ct, rng, nullptr), 0);
  pt_len = sizeof pt;
  ASSERT_EQ(tz_rsa_decrypt(key.get(), TZ_RSA_PAD_PKCS1_ENC, nullptr, ct, static_cast<uint32_t>(olen), pt, &pt_len), 0);
  EXPECT_EQ(Bytes(pt, pt + pt_len), msg);

  // The platform signs, mbedtls verifies; mbedtls signs, the platform verifies.
  uint8_t hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i);
  uint8_t sig[256];
  uint32_t sig_len = sizeof sig;
  ASSERT_EQ(tz_rsa_sign_hash(key.get(), 1, TZ_RSA_HASH_SHA256, hash, 32, sig, &sig_len), 0);
  EXPECT_EQ(mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, hash, 32, sig, sig_len), 0);
  size_t mlen = 0;
  ASSERT_EQ(mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, hash, 32, sig, &mlen, rng, nullptr), 0);
  EXPECT_EQ(tz_rsa_verify_signature(pub_key.get(), 1, TZ_RSA_HASH_SHA256, hash, 32, sig, static_cast<uint32_t>(mlen)), 0);
}

TEST(CryptoConvert, CertificatesInPemAndDerGiveTheirPublicKey) {
  mbedtls_pk_context *pk = shared_pk();
  ASSERT_NE(pk, nullptr);
  for (bool der : {false, true}) {
    SCOPED_TRACE(der ? "der" : "pem");
    std::string crt = self_signed(pk, der);
    ASSERT_FALSE(crt.empty());
    uint32_t len = der ? static_cast<uint32_t>(crt.size()) : len_with_nul(crt);
    Key key(tz_rsa_from_crt(u8(crt), len));
    ASSERT_TRUE(key);
    EXPECT_EQ(value_bytes(key->n), mpi_bytes(&mbedtls_pk_rsa(*pk)->N));
    EXPECT_EQ(qsee_util_count_bytes(key->d->bi), 0);
    EXPECT_EQ(key->bits, 256u);
    uint8_t hash[32] = {9};
    uint8_t sig[256];
    size_t sig_len = 0;
    ASSERT_EQ(mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, hash, 32, sig, &sig_len, rng, nullptr), 0);
    EXPECT_EQ(tz_rsa_verify_signature(key.get(), 1, TZ_RSA_HASH_SHA256, hash, 32, sig, static_cast<uint32_t>(sig_len)), 0);
    sig[10] ^= 4;
    EXPECT_NE(tz_rsa_verify_signature(key.get(), 1, TZ_RSA_HASH_SHA256, hash, 32, sig, static_cast<uint32_t>(sig_len)), 0);
  }
}

TEST(CryptoConvert, RefusalsPrintTheirMessages) {
  mbedtls_pk_context *pk = shared_pk();
  ASSERT_NE(pk, nullptr);
  std::string pub = pub_pem(pk);
  std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct {
    const char *name;
    tz_rsa_key *(*fn)(const uint8_t *, uint32_t);
    std::string text;
    const char *message;
  } cases[] = {
      {"public text as private key", tz_rsa_from_pem, pub, "pk parse failed, ret = "},
      {"garbage private key", tz_rsa_from_pem, "not a key", "pk parse failed, ret = "},
      {"private text as public key", tz_rsa_pub_from_pem, "-----BEGIN RSA PRIVATE KEY-----\n", "pk parse failed, ret = "},
      {"garbage certificate", tz_rsa_from_crt, garbage, "x509 parse crt failed, ret = "},
      {"key text as certificate", tz_rsa_from_crt, pub, "x509 parse crt failed, ret = "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    tz_clear_log_cache();
    EXPECT_EQ(c.fn(u8(c.text), len_with_nul(c.text)), nullptr);
    EXPECT_NE(crypto_test::log_cache().find(c.message), std::string::npos) << crypto_test::log_cache();
  }
  tz_clear_log_cache();
  EXPECT_EQ(tz_rsa_from_pem(nullptr, 0), nullptr);
  EXPECT_EQ(tz_rsa_pub_from_pem(nullptr, 0), nullptr);
  EXPECT_EQ(tz_rsa_from_crt(nullptr, 0), nullptr);
}

TEST(CryptoConvert, NonRsaKeysAreRefused) {
  mbedtls_pk_context ec;
  mbedtls_pk_init(&ec);
  ASSERT_EQ(mbedtls_pk_setup(&ec, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(ec), rng, nullptr), 0);
  std::string crt = self_signed(&ec, false), pub = pub_pem(&ec), priv = priv_pem(&ec);
  tz_clear_log_cache();
  EXPECT_EQ(tz_rsa_from_crt(u8(crt), len_with_nul(crt)), nullptr);
  EXPECT_NE(crypto_test::log_cache().find("public key is not rsa key!!!"), std::string::npos);
  EXPECT_EQ(tz_rsa_pub_from_pem(u8(pub), len_with_nul(pub)), nullptr);
  EXPECT_EQ(tz_rsa_from_pem(u8(priv), len_with_nul(priv)), nullptr);
  EXPECT_EQ(tz_rsa_from_mbedtls(&ec), nullptr);
  EXPECT_EQ(tz_rsa_from_mbedtls(nullptr), nullptr);
  mbedtls_pk_free(&ec);
}

// A public key with a modulus of the given byte length (odd, top bit set;
// not a real key, which public-key parsing does not need).
std::string public_pem_of_size(size_t bytes) {
  Bytes n(bytes);
  EXPECT_EQ(tz_get_random_bytes(n.data(), n.size()), 0);
  n[0] |= 0x80;
  n.back() |= 1;
  const uint8_t e[3] = {1, 0, 1};
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
  EXPECT_EQ(mbedtls_rsa_import_raw(rsa, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e, 3), 0);
  EXPECT_EQ(mbedtls_rsa_complete(rsa), 0);
  std::string pem = pub_pem(&pk);
  mbedtls_pk_free(&pk);
  return pem;
}

TEST(CryptoConvert, ValuesLongerThanAPlatformBigIntegerAreRefused) {
  struct {
    size_t bytes;
    bool fits;
  } cases[] = {{512, true}, {516, true}, {517, false}, {600, false}, {1024, false}};
  crypto_test::prime_log_cache();
  size_t blocks = host_heap_live_blocks();
  for (auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string pem = public_pem_of_size(c.bytes);
    ASSERT_FALSE(pem.empty());
    tz_clear_log_cache();
    Key key(tz_rsa_pub_from_pem(u8(pem), len_with_nul(pem)));
    EXPECT_EQ(static_cast<bool>(key), c.fits);
    if (key) {
      EXPECT_EQ(qsee_util_count_bytes(key->n->bi), static_cast<int>(c.bytes));
      EXPECT_EQ(key->bits, c.bytes);
    } else {
      EXPECT_NE(crypto_test::log_cache().find("rsa value too long"), std::string::npos);
    }
    key.reset();
    EXPECT_EQ(host_heap_live_blocks(), blocks);
  }
}

TEST(CryptoConvert, GenerationWithoutMemoryReturnsNull) {
  crypto_test::prime_log_cache();
  struct {
    long nth;
    const char *message;
  } cases[] = {
      {1, "mbedtls_pk_setup failed, ret = -1"},
      {2, "tz_rsa_key_init failed"},
      {10, "tz_rsa_key_init failed"},
      {18, "tz_rsa_key_init failed"},
  };
  size_t blocks = host_heap_live_blocks();
  for (auto &c : cases) {
    SCOPED_TRACE(c.nth);
    tz_clear_log_cache();
    host_fault_alloc_fail_at(c.nth);
    mbedtls_pk_context *pk = generate_rsa();
    host_faults_reset();
    EXPECT_EQ(pk, nullptr);
    std::string log = crypto_test::log_cache();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.nth > 1) {
      EXPECT_NE(log.find(" tz_rsa_gen_key failed, ret = -1"), std::string::npos) << log;
    }
    EXPECT_EQ(host_heap_live_blocks(), blocks);
  }
}

TEST(CryptoConvert, ReleasingAGeneratedKeyReturnsItsMemory) {
  size_t blocks = host_heap_live_blocks();
  mbedtls_pk_context *pk = generate_rsa();
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(host_heap_live_blocks(), blocks + 1);  // the key object itself
  tz_pk_free(pk);
  EXPECT_EQ(host_heap_live_blocks(), blocks);
  tz_pk_free(nullptr);
}

TEST(CryptoConvert, LibrarySelfTestsPassQuietly) {
  tz_clear_log_cache();
  testing::internal::CaptureStdout();
  int rc = tz_crypto_self_test();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(crypto_test::log_cache(), "");
}

}  // namespace
