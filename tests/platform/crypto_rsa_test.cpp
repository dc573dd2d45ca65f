// Big integers, the platform RSA key record and the RSA operations through
// the wrappers: digit layout and limits, record allocation and its failure
// paths, export and import rules, generated keys, OAEP-SHA-256 and PKCS#1
// v1.5 both ways against OpenSSL, and the Wycheproof RSA vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "crypto_vectors.h"
#include "host/faults.h"
#include "host/heap.h"
#include "platform/tz_crypto.h"
#include "qsee/qsee_heap.h"

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::to_hex;

namespace {

// The exponent 65537 in big-endian form with two leading zero bytes. Key generation has to accept
// the padding, and the generated e then counts 3 bytes.
const uint8_t kExp[5] = {0, 0, 1, 0, 1};
// OAEP with SHA-256 and an empty label, given as a null pointer with length 0.
const qsee_rsa_oaep_params kOaep256 = {TZ_RSA_HASH_SHA256, nullptr, 0};

// Lets a unique_ptr release the key through the platform, also when a failed ASSERT leaves the
// test early.
struct KeyFree {
  void operator()(tz_rsa_key *k) const { tz_rsa_key_free(k); }
};
using Key = std::unique_ptr<tz_rsa_key, KeyFree>;

// Parses a private or a public PEM key. The length passed includes the terminating zero that
// c_str() supplies, hence size() + 1. The returned Key owns the result and is empty if parsing
// gave null.
Key from_pem(const std::string &pem, bool priv) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(pem.c_str());
  uint32_t len = static_cast<uint32_t>(pem.size() + 1);
  return Key(priv ? tz_rsa_from_pem(p, len) : tz_rsa_pub_from_pem(p, len));
}

Bytes sha256(const Bytes &m) {
  Bytes d(32);
  uint32_t len = 32;
  EXPECT_EQ(tz_hash_256(m.data(), static_cast<uint32_t>(m.size()), d.data(), &len), 0);
  return d;
}

// A freshly generated platform key, made once for the tests that only use it.
tz_rsa_key *shared_key() {
  // The static initialiser runs on the first call and later calls return the same pointer. The key
  // is never freed, so callers must not free it or change its values. The size 256 is in bytes,
  // which makes a 2048-bit modulus.
  static tz_rsa_key *key = [] {
    tz_rsa_key *k = nullptr;
    EXPECT_EQ(tz_rsa_key_init(&k), 0);
    EXPECT_EQ(tz_rsa_key_gen(k, 256, kExp, sizeof kExp), 0);
    return k;
  }();
  return key;
}

// Parses the same PEM text with OpenSSL as an independent counterpart. The BIO only reads the
// string's memory and is freed here; the returned key belongs to the caller, who must free it, and
// is null if parsing fails.
EVP_PKEY *openssl_key(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *pk = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return pk;
}

// ---- big integers ----

TEST(CryptoBigint, ReadSetsDigitsLeastSignificantFirst) {
  // The digit count depends on the input length and not on the value: four bytes 00000001 give 1
  // digit, while 00 and the empty input give 2. The byte count ignores leading zeros, so 00000001
  // counts 1 byte and zero counts 0.
  struct {
    Bytes value;
    uint32_t digits;
    int bytes;
  } cases[] = {
      {hex("010203"), 2, 3},
      {hex("0102030405"), 2, 5},
      {Bytes(256, 0xab), 64, 256},
      {hex("00"), 2, 0},
      {Bytes(), 2, 0},
      {hex("00000001"), 1, 1},
      {Bytes(516, 0xff), 129, 516},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.value.size());
    qsee_bigint *num = nullptr;
    ASSERT_EQ(tz_init_bignum(&num), 0);
    ASSERT_EQ(tz_bigint_read_bin(num, c.value.data(), static_cast<uint32_t>(c.value.size())), 0);
    EXPECT_EQ(num->n, c.digits);
    EXPECT_EQ(num->sign, 0u);
    EXPECT_EQ(tz_bigint_get_bytes(num), c.bytes);
    EXPECT_EQ(tz_free_bignum(num), 0);
  }
  qsee_bigint *num = nullptr;
  ASSERT_EQ(tz_init_bignum(&num), 0);
  Bytes v = hex("0102030405");
  ASSERT_EQ(tz_bigint_read_bin(num, v.data(), 5), 0);
  // The last four bytes 02 03 04 05 form the lowest digit and the remaining 01 goes into the next
  // one. The digit above them stays zero.
  EXPECT_EQ(num->a[0], 0x02030405u);
  EXPECT_EQ(num->a[1], 0x01u);
  EXPECT_EQ(num->a[2], 0u);
  tz_free_bignum(num);
}

TEST(CryptoBigint, ValuesLongerThan129DigitsAreRefused) {
  qsee_bigint *num = nullptr;
  ASSERT_EQ(tz_init_bignum(&num), 0);
  Bytes small = hex("1234");
  ASSERT_EQ(tz_bigint_read_bin(num, small.data(), 2), 0);
  // The limit is 129 digits of 4 bytes, that is 516 bytes, so 517 is the first length refused. The
  // table in the test above covers 516 itself.
  for (size_t len : {517u, 520u, 4096u}) {
    Bytes big(len, 0x01);
    // Emptied before each call, so that the message found afterwards comes from this length and
    // not from an earlier one.
    tz_clear_log_cache();
    EXPECT_EQ(tz_bigint_read_bin(num, big.data(), static_cast<uint32_t>(len)), -1) << len;
    EXPECT_NE(crypto_test::log_cache().find("too long"), std::string::npos);
    // The value it held is untouched.
    EXPECT_EQ(num->n, 2u);
    EXPECT_EQ(num->a[0], 0x1234u);
  }
  // Leading zeros do not make room: the length itself is over the limit.
  Bytes padded(520, 0);
  // The value is just 7 and would fit in one digit, yet 520 bytes are refused.
  padded.back() = 7;
  EXPECT_EQ(tz_bigint_read_bin(num, padded.data(), 520), -1);
  tz_free_bignum(num);
}

TEST(CryptoBigint, InitWithoutMemory) {
  // Runs before the failure is armed, so nothing it allocates can be counted as the allocation
  // that has to fail.
  crypto_test::prime_log_cache();
  host_fault_alloc_fail_at(1);
  qsee_bigint *num = nullptr;
  EXPECT_EQ(tz_init_bignum(&num), -1);
  host_faults_reset();
  EXPECT_EQ(num, nullptr);
}

// ---- key record ----

TEST(CryptoRsaKey, InitStartsEmptyAndEveryFailedAllocationReleasesAll) {
  crypto_test::prime_log_cache();
  // The baseline is taken after the log cache is primed, so blocks made by the priming do not show
  // up as a leak.
  size_t blocks = host_heap_live_blocks();
  // The record and two blocks per value: 17 allocations.
  for (long nth = 1; nth <= 17; ++nth) {
    host_fault_alloc_fail_at(nth);
    // A failed init must not write to the out-pointer, not even null. The marker makes such a
    // write visible and is never dereferenced.
    tz_rsa_key *key = reinterpret_cast<tz_rsa_key *>(0x1);
    int rc = tz_rsa_key_init(&key);
    // Disarmed right after the call, so the armed failure cannot reach the checks or the next
    // round.
    host_faults_reset();
    EXPECT_EQ(rc, -1) << nth;
    EXPECT_EQ(key, reinterpret_cast<tz_rsa_key *>(0x1)) << nth;
    EXPECT_EQ(host_heap_live_blocks(), blocks) << nth;
  }
  // One past the last allocation: init now succeeds, which shows that the loop above covered every
  // allocation it makes.
  host_fault_alloc_fail_at(18);
  tz_rsa_key *key = nullptr;
  ASSERT_EQ(tz_rsa_key_init(&key), 0);
  host_faults_reset();
  for (qsee_s_bigint *v : {key->e, key->d, key->n, key->p, key->q, key->qinv, key->dp, key->dq}) {
    ASSERT_NE(v, nullptr);
    // The records exist from the start but hold zero, which counts as 0 bytes. Export uses this to
    // tell an empty value from a set one.
    EXPECT_EQ(tz_bigint_get_bytes(v->bi), 0);
  }
  EXPECT_EQ(tz_rsa_key_free(key), 0);
  EXPECT_EQ(host_heap_live_blocks(), blocks);
  EXPECT_EQ(tz_rsa_key_free(nullptr), 0);
}

TEST(CryptoRsaKey, ExportSetsOnlyValuesThatHoldBytes) {
  // Export skips empty values without writing to their out-pointers, so a caller has to initialise
  // its pointers before the call to recognise what was missing. This marker stands in for such an
  // initial value.
  qsee_s_bigint *const kUntouched = reinterpret_cast<qsee_s_bigint *>(0x10);
  tz_rsa_key *key = nullptr;
  ASSERT_EQ(tz_rsa_key_init(&key), 0);
  // Takes over the key so that it is freed on every way out of the test, including a failed
  // ASSERT.
  Key hold(key);
  qsee_s_bigint *out[8];
  auto reset = [&] {
    for (auto &o : out) o = kUntouched;
  };
  reset();
  ASSERT_EQ(tz_rsa_key_export(key, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7]), 0);
  for (auto *o : out) EXPECT_EQ(o, kUntouched);

  Bytes n = hex("c3"), e = hex("010001");
  ASSERT_EQ(tz_bigint_read_bin(key->n->bi, n.data(), 1), 0);
  ASSERT_EQ(tz_bigint_read_bin(key->e->bi, e.data(), 3), 0);
  reset();
  ASSERT_EQ(tz_rsa_key_export(key, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7]), 0);
  // Export hands out the key's own records and not copies. They stay owned by the key, so the test
  // does not free them.
  EXPECT_EQ(out[0], key->n);
  EXPECT_EQ(out[1], key->e);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(out[i], kUntouched) << i;
  // Null out-references are allowed.
  EXPECT_EQ(tz_rsa_key_export(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(CryptoRsaKey, ImportSetsValuesInTheirGroups) {
  // The first eight flags say which values are passed in, the last four which groups the key must
  // take. The groups are n with e, d by itself, p with q, and dp with qinv and dq. An incomplete
  // group is ignored: "two crt values" lacks dq, so neither value is taken.
  struct {
    const char *name;
    bool n, e, d, p, q, dp, qinv, dq;
    bool set_ne, set_d, set_pq, set_crt;
  } cases[] = {
      {"n alone", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"n and e", 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {"d alone", 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {"p alone", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"p and q", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0},
      {"two crt values", 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
      {"all", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  size_t blocks = host_heap_live_blocks();
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    tz_rsa_key *key = nullptr;
    ASSERT_EQ(tz_rsa_key_init(&key), 0);
    // These arrays follow the argument order of the import call, so index i means the same value
    // in given, want, v, before and after.
    qsee_s_bigint *before[8] = {key->n, key->e, key->d, key->p, key->q, key->dp, key->qinv, key->dq};
    bool given[8] = {c.n, c.e, c.d, c.p, c.q, c.dp, c.qinv, c.dq};
    bool want[8] = {c.set_ne, c.set_ne, c.set_d, c.set_pq, c.set_pq, c.set_crt, c.set_crt, c.set_crt};
    qsee_s_bigint *v[8] = {};
    for (int i = 0; i < 8; ++i)
      if (given[i]) {
        // The new records hold no bytes, so import goes by whether a pointer was passed, unlike
        // export, which goes by the content.
        ASSERT_EQ(qsee_util_init_s_bigint(&v[i]), 0);
      }
    ASSERT_EQ(tz_rsa_key_inport(key, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), 0);
    qsee_s_bigint *after[8] = {key->n, key->e, key->d, key->p, key->q, key->dp, key->qinv, key->dq};
    for (int i = 0; i < 8; ++i) {
      // Compares pointers: a taken record replaces the key's own and from then on belongs to the
      // key. One that was not taken still belongs to the caller and has to be freed here.
      EXPECT_EQ(after[i], want[i] ? v[i] : before[i]) << i;
      if (given[i] && !want[i]) qsee_util_free_s_bigint(v[i]);  // not taken
    }
    tz_rsa_key_free(key);
    // Freeing the key reaches only the records it holds now. The count returns to the baseline
    // only if import also released the ones it replaced.
    EXPECT_EQ(host_heap_live_blocks(), blocks);
  }
}

// ---- generated keys ----

TEST(CryptoRsa, GeneratedKeyHasAllValuesAndBits) {
  tz_rsa_key *key = shared_key();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->bits, 2048u);
  EXPECT_EQ(tz_bigint_get_bytes(key->n->bi), 256);
  EXPECT_EQ(tz_bigint_get_bytes(key->e->bi), 3);
  EXPECT_EQ(key->e->bi->a[0], 65537u);
  // The bound is loose on purpose of the check: the primes of a 2048-bit key have about 128 bytes,
  // but the other values may be shorter by chance when their top bytes are zero.
  for (qsee_s_bigint *v : {key->d, key->p, key->q, key->qinv, key->dp, key->dq})
    EXPECT_GT(tz_bigint_get_bytes(v->bi), 100);
  // Generation leaves the type at 4. Encryption later sets it to 0 and decryption or signing to 1,
  // so this check needs the shared key before any such operation has run on it.
  EXPECT_EQ(key->type, 4u);
}

TEST(CryptoRsa, EncryptDecryptRoundTrips) {
  tz_rsa_key *key = shared_key();
  const uint8_t label[] = {'l', 'b'};
  qsee_rsa_oaep_params sha1 = {TZ_RSA_HASH_SHA1, nullptr, 0};
  qsee_rsa_oaep_params sha512 = {TZ_RSA_HASH_SHA512, nullptr, 0};
  qsee_rsa_oaep_params labelled = {TZ_RSA_HASH_SHA256, label, 2};
  // The longest message follows from the 256-byte modulus. PKCS#1 v1.5 costs 11 bytes: 256 - 11 =
  // 245. OAEP costs two hashes and 2 bytes: 256 - 2 * 32 - 2 = 190 for SHA-256, 214 for SHA-1 and
  // 126 for SHA-512. A label takes no room, since only its hash is stored.
  struct {
    const char *name;
    uint32_t padding;
    const qsee_rsa_oaep_params *params;
    size_t max_len;
  } cases[] = {
      {"pkcs1", TZ_RSA_PAD_PKCS1_ENC, nullptr, 245},
      {"oaep sha256", TZ_RSA_PAD_OAEP, &kOaep256, 190},
      {"oaep sha1", TZ_RSA_PAD_OAEP, &sha1, 214},
      {"oaep sha512", TZ_RSA_PAD_OAEP, &sha512, 126},
      {"oaep label", TZ_RSA_PAD_OAEP, &labelled, 190},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t len : {size_t(0), size_t(1), size_t(32), c.max_len}) {
      Bytes msg(len, 0x5a);
      uint8_t ct[256];
      uint32_t ct_len = sizeof ct;
      ASSERT_EQ(tz_rsa_encrypt(key, c.padding, c.params, msg.data(), static_cast<uint32_t>(len), ct, &ct_len), 0) << len;
      // The type follows the last operation: 0 after one with the public values, 1 after one with
      // the private values. One key can therefore alternate between both.
      EXPECT_EQ(key->type, 0u);
      EXPECT_EQ(ct_len, 256u);
      uint8_t pt[256];
      uint32_t pt_len = sizeof pt;
      ASSERT_EQ(tz_rsa_decrypt(key, c.padding, c.params, ct, ct_len, pt, &pt_len), 0);
      EXPECT_EQ(key->type, 1u);
      EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
      // Too small an output for the message fails and reports nothing.
      if (len > 0) {
        // For a message of one byte the capacity is 0; for the longest PKCS#1 message it is 244.
        uint32_t small = static_cast<uint32_t>(len - 1);
        EXPECT_NE(tz_rsa_decrypt(key, c.padding, c.params, ct, ct_len, pt, &small), 0);
      }
      // A changed ciphertext does not decrypt to the message.
      ct[100] ^= 1;
      pt_len = sizeof pt;
      int rc = tz_rsa_decrypt(key, c.padding, c.params, ct, ct_len, pt, &pt_len);
      // Either outcome is accepted because PKCS#1 v1.5 has no integrity check: a changed block can
      // by chance still look padded and yield other bytes.
      EXPECT_TRUE(rc != 0 || Bytes(pt, pt + pt_len) != msg);
    }
    // One byte above the limit, such as 191 for OAEP with SHA-256, must be refused.
    Bytes too_long(c.max_len + 1, 1);
    uint8_t ct[256];
    uint32_t ct_len = sizeof ct;
    EXPECT_NE(tz_rsa_encrypt(key, c.padding, c.params, too_long.data(), static_cast<uint32_t>(too_long.size()), ct, &ct_len), 0);
  }
}

TEST(CryptoRsa, EncryptionArgumentsAreChecked) {
  tz_rsa_key *key = shared_key();
  Bytes msg(16, 1);
  uint8_t ct[256];
  uint32_t len = sizeof ct;
  // These three calls must give exactly -1: OAEP without parameters, the signature padding used
  // for encryption, and a padding number of 0. The later ones may fail with any nonzero code.
  EXPECT_EQ(tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, nullptr, msg.data(), 16, ct, &len), -1);
  EXPECT_EQ(tz_rsa_encrypt(key, TZ_RSA_PAD_PKCS1_SIGN, nullptr, msg.data(), 16, ct, &len), -1);
  EXPECT_EQ(tz_rsa_decrypt(key, 0, nullptr, ct, 256, ct, &len), -1);
  qsee_rsa_oaep_params bad_hash = {7, nullptr, 0};
  EXPECT_NE(tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &bad_hash, msg.data(), 16, ct, &len), 0);
  len = 255;  // output below the modulus size
  EXPECT_NE(tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &kOaep256, msg.data(), 16, ct, &len), 0);
  // A label that differs refuses decryption.
  len = sizeof ct;
  ASSERT_EQ(tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &kOaep256, msg.data(), 16, ct, &len), 0);
  const uint8_t label[] = {1};
  qsee_rsa_oaep_params labelled = {TZ_RSA_HASH_SHA256, label, 1};
  uint8_t pt[256];
  uint32_t pt_len = sizeof pt;
  // OAEP stores the hash of the label in the encrypted block. The ciphertext was made with the
  // empty label, so the hash of the byte 01 does not match.
  EXPECT_NE(tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &labelled, ct, len, pt, &pt_len), 0);
  // OAEP with another hash refuses it too.
  qsee_rsa_oaep_params sha1 = {TZ_RSA_HASH_SHA1, nullptr, 0};
  pt_len = sizeof pt;
  EXPECT_NE(tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &sha1, ct, len, pt, &pt_len), 0);
}

TEST(CryptoRsa, SignAndVerifyEveryHash) {
  tz_rsa_key *key = shared_key();
  struct {
    uint32_t hash;
    size_t size;
  } cases[] = {{TZ_RSA_HASH_SHA1, 20}, {TZ_RSA_HASH_SHA256, 32}, {TZ_RSA_HASH_SHA224, 28},
               {TZ_RSA_HASH_SHA384, 48}, {TZ_RSA_HASH_SHA512, 64}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.hash);
    // Signing takes a finished digest and not a message, so any bytes of the right length will do.
    Bytes digest(c.size, 0x42);
    uint8_t sig[256];
    uint32_t sig_len = sizeof sig;
    ASSERT_EQ(tz_rsa_sign_hash(key, TZ_RSA_PAD_PKCS1_SIGN, c.hash, digest.data(), static_cast<uint32_t>(c.size), sig, &sig_len), 0);
    EXPECT_EQ(key->type, 1u);
    ASSERT_EQ(sig_len, 256u);
    EXPECT_EQ(tz_rsa_verify_signature(key, TZ_RSA_PAD_PKCS1_SIGN, c.hash, digest.data(), static_cast<uint32_t>(c.size), sig, sig_len), 0);
    EXPECT_EQ(key->type, 0u);
    // The first, a middle and the last byte. Each flip is undone after the check, so every round
    // starts from the valid signature and tests a single change.
    for (size_t pos : {size_t(0), size_t(128), size_t(255)}) {
      sig[pos] ^= 0x80;
      EXPECT_NE(tz_rsa_verify_signature(key, 1, c.hash, digest.data(), static_cast<uint32_t>(c.size), sig, sig_len), 0) << pos;
      sig[pos] ^= 0x80;
    }
    digest[0] ^= 1;
    EXPECT_NE(tz_rsa_verify_signature(key, 1, c.hash, digest.data(), static_cast<uint32_t>(c.size), sig, sig_len), 0);
    digest[0] ^= 1;
    // Digest and signature are both valid again here, so the shortened length of 255 is the only
    // reason to refuse.
    EXPECT_NE(tz_rsa_verify_signature(key, 1, c.hash, digest.data(), static_cast<uint32_t>(c.size), sig, sig_len - 1), 0);
    // A digest of the wrong size for the hash is refused.
    EXPECT_NE(tz_rsa_sign_hash(key, 1, c.hash, digest.data(), static_cast<uint32_t>(c.size - 1), sig, &sig_len), 0);
  }
  Bytes digest(32, 1);
  uint8_t sig[256];
  // The capacity must cover the whole 256-byte signature, whatever the digest size.
  uint32_t small = 255;
  EXPECT_NE(tz_rsa_sign_hash(key, 1, TZ_RSA_HASH_SHA256, digest.data(), 32, sig, &small), 0);
  uint32_t sig_len = sizeof sig;
  EXPECT_NE(tz_rsa_sign_hash(key, 2, TZ_RSA_HASH_SHA256, digest.data(), 32, sig, &sig_len), 0);
}

// A key holding only n and e serves the public operations; the private ones
// need d.
TEST(CryptoRsa, PublicValuesAloneServePublicOperationsOnly) {
  tz_rsa_key *full = shared_key();
  tz_rsa_key *key = nullptr;
  // Init gives each value its own record, so n and e can be assigned through the key's pointers
  // without an import.
  ASSERT_EQ(tz_rsa_key_init(&key), 0);
  Key hold(key);
  *key->n->bi = *full->n->bi;
  *key->e->bi = *full->e->bi;
  Bytes msg(20, 3), digest(32, 9);
  uint8_t ct[256], pt[256], sig[256];
  uint32_t ct_len = sizeof ct, pt_len = sizeof pt, sig_len = sizeof sig;
  ASSERT_EQ(tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &kOaep256, msg.data(), 20, ct, &ct_len), 0);
  EXPECT_NE(tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &kOaep256, ct, ct_len, pt, &pt_len), 0);
  EXPECT_NE(tz_rsa_sign_hash(key, 1, TZ_RSA_HASH_SHA256, digest.data(), 32, sig, &sig_len), 0);
  // The full key opens the same ciphertext, so the refusal above came from the missing d and not
  // from a bad encryption.
  ASSERT_EQ(tz_rsa_decrypt(full, TZ_RSA_PAD_OAEP, &kOaep256, ct, ct_len, pt, &pt_len), 0);
  EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
  // n, e and d without the CRT values still decrypt.
  *key->d->bi = *full->d->bi;
  // The length carries the capacity in and the message size out. The last decryption left 20 in
  // it, so the full capacity is set again.
  pt_len = sizeof pt;
  ASSERT_EQ(tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &kOaep256, ct, ct_len, pt, &pt_len), 0);
  EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
  // An empty key does nothing.
  tz_rsa_key *empty = nullptr;
  ASSERT_EQ(tz_rsa_key_init(&empty), 0);
  Key hold_empty(empty);
  // Restored to the full 256 bytes, so that the refusal is due to the empty key and not to the
  // output size.
  ct_len = sizeof ct;
  EXPECT_NE(tz_rsa_encrypt(empty, TZ_RSA_PAD_PKCS1_ENC, nullptr, msg.data(), 20, ct, &ct_len), 0);
  EXPECT_NE(tz_rsa_verify_signature(empty, 1, TZ_RSA_HASH_SHA256, digest.data(), 32, sig, 256), 0);
}

// ---- interoperation with OpenSSL and the Wycheproof vectors ----

// What the platform encrypts, OpenSSL decrypts (OAEP-SHA-256 with MGF1-SHA-256
// and PKCS#1 v1.5), and the platform's signatures verify in OpenSSL.
TEST(CryptoRsa, PlatformOutputIsStandard) {
  auto doc = crypto_test::load_vectors("rsa_oaep_2048_sha256_mgf1sha256_test.json");
  ASSERT_TRUE(doc);
  std::string pem = crypto_test::str(json_array_get(json_object_get(doc.get(), "testGroups"), 0), "privateKeyPem");
  // Both libraries load the same PEM. The platform works on one half of the key pair and OpenSSL
  // undoes it with the other, which a mistake shared by the platform's own two directions could
  // not survive.
  Key key = from_pem(pem, true);
  ASSERT_TRUE(key);
  EVP_PKEY *ossl = openssl_key(pem);
  ASSERT_NE(ossl, nullptr);
  Bytes msg = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  for (uint32_t padding : {TZ_RSA_PAD_OAEP, TZ_RSA_PAD_PKCS1_ENC}) {
    SCOPED_TRACE(padding);
    uint8_t ct[256];
    uint32_t ct_len = sizeof ct;
    ASSERT_EQ(tz_rsa_encrypt(key.get(), padding, padding == TZ_RSA_PAD_OAEP ? &kOaep256 : nullptr, msg.data(),
                             static_cast<uint32_t>(msg.size()), ct, &ct_len),
              0);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(ossl, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
    if (padding == TZ_RSA_PAD_OAEP) {
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
      // The label hash and the mask generation hash are separate settings in OpenSSL. Both must be
      // SHA-256 to match what the platform encrypts.
      EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
    } else {
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    }
    uint8_t pt[256];
    size_t pt_len = sizeof pt;
    EXPECT_EQ(EVP_PKEY_decrypt(c, pt, &pt_len, ct, ct_len), 1);
    EXPECT_EQ(Bytes(pt, pt + pt_len), msg);
    EVP_PKEY_CTX_free(c);
  }
  Bytes digest = sha256(msg);
  uint8_t sig[256];
  uint32_t sig_len = sizeof sig;
  ASSERT_EQ(tz_rsa_sign_hash(key.get(), 1, TZ_RSA_HASH_SHA256, digest.data(), 32, sig, &sig_len), 0);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, ossl), 1);
  // OpenSSL hashes the message itself, so it gets msg, whereas the platform was given the finished
  // digest. The check therefore covers the hash identifier in the padding as well.
  EXPECT_EQ(EVP_DigestVerify(md, sig, sig_len, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(ossl);
}

// Decryption vectors, OAEP with SHA-256 (labels included) and PKCS#1 v1.5:
// every valid one gives its message, every invalid one is refused.
TEST(CryptoRsa, WycheproofDecryption) {
  // The expected counts make sure that vectors were really run: a file that loads but yields no
  // vectors would otherwise pass.
  struct Case { const char *file; uint32_t padding; int valid, invalid; };
  const Case cases[] = {
      {"rsa_oaep_2048_sha256_mgf1sha256_test.json", TZ_RSA_PAD_OAEP, 18, 19},
      {"rsa_pkcs1_2048_test.json", TZ_RSA_PAD_PKCS1_ENC, 42, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    auto doc = crypto_test::load_vectors(c.file);
    ASSERT_TRUE(doc);
    int valid = 0, invalid = 0;
    Key key;
    json_t *key_group = nullptr;
    crypto_test::for_each_vector(doc.get(), [&](json_t *group, json_t *t) {
      // The PEM is parsed once per group and not for each vector. Assigning the new key frees the
      // previous one. Comparing group pointers works because the document outlives the loop.
      if (group != key_group) {
        key = from_pem(crypto_test::str(group, "privateKeyPem"), true);
        key_group = group;
      }
      // A failed ASSERT leaves only this lambda, not the test. The vector then goes uncounted, so
      // the totals below fail as well.
      ASSERT_TRUE(key);
      SCOPED_TRACE(testing::Message() << "tcId " << json_integer_value(json_object_get(t, "tcId")));
      Bytes ct = hex(crypto_test::str(t, "ct")), msg = hex(crypto_test::str(t, "msg"));
      Bytes label = c.padding == TZ_RSA_PAD_OAEP ? hex(crypto_test::str(t, "label")) : Bytes();
      // The parameters only point into label, so label has to stay alive until the decryption
      // returns. An empty label becomes a null pointer with length 0, as in kOaep256.
      qsee_rsa_oaep_params params = {TZ_RSA_HASH_SHA256, label.empty() ? nullptr : label.data(),
                                     static_cast<uint32_t>(label.size())};
      uint8_t pt[256];
      uint32_t pt_len = sizeof pt;
      int rc = tz_rsa_decrypt(key.get(), c.padding, c.padding == TZ_RSA_PAD_OAEP ? &params : nullptr, ct.data(),
                              static_cast<uint32_t>(ct.size()), pt, &pt_len);
      if (crypto_test::str(t, "result") == "valid") {
        // Stops at a failure because pt and pt_len are meaningful only after a successful
        // decryption.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(to_hex(pt, pt_len), to_hex(msg));
        ++valid;
      } else {
        EXPECT_NE(rc, 0);
        ++invalid;
      }
    });
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(invalid, c.invalid);
  }
}

TEST(CryptoRsa, WycheproofPkcs1Sha256Signatures) {
  auto doc = crypto_test::load_vectors("rsa_signature_2048_sha256_test.json");
  ASSERT_TRUE(doc);
  int valid = 0, invalid = 0, acceptable = 0;
  Key key;
  json_t *key_group = nullptr;
  crypto_test::for_each_vector(doc.get(), [&](json_t *group, json_t *t) {
    if (group != key_group) {
      key = from_pem(crypto_test::str(group, "publicKeyPem"), false);
      key_group = group;
    }
    ASSERT_TRUE(key);
    SCOPED_TRACE(testing::Message() << "tcId " << json_integer_value(json_object_get(t, "tcId")));
    // The platform verifies against a digest, so the message is hashed here first. The signature
    // keeps the length given in the vector, which lets wrongly sized ones reach the platform.
    Bytes digest = sha256(hex(crypto_test::str(t, "msg"))), sig = hex(crypto_test::str(t, "sig"));
    int rc = tz_rsa_verify_signature(key.get(), TZ_RSA_PAD_PKCS1_SIGN, TZ_RSA_HASH_SHA256, digest.data(), 32,
                                     sig.data(), static_cast<uint32_t>(sig.size()));
    std::string result = crypto_test::str(t, "result");
    if (result == "valid") {
      EXPECT_EQ(rc, 0);
      ++valid;
    } else if (result == "invalid") {
      EXPECT_NE(rc, 0);
      ++invalid;
    } else {
      // A vector marked neither valid nor invalid may go either way, so its result is counted but
      // not checked.
      ++acceptable;
    }
  });
  // The three counts add up to 259 vectors. A vector that changes its class or is skipped shows up
  // here.
  EXPECT_EQ(valid, 9);
  EXPECT_EQ(invalid, 249);
  EXPECT_EQ(acceptable, 1);
}

}  // namespace
