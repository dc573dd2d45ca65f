// P-256 ECDSA verification by the platform (qsee_SW_ECDSA_Verify): the
// Wycheproof r||s vectors, values that do not fit, keys off the curve and
// the point at infinity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_vectors.h"
#include "platform/tz_crypto.h"

using crypto_test::Bytes;
using crypto_test::hex;

namespace {

// Big-endian bytes (at most 32, or longer with leading zeros) into the
// nine-word form; false when the value does not fit 32 bytes.
bool bigval(const uint8_t *be, size_t len, qsee_ecc_bigval_t *out) {
  // The bytes are ORed in below, so all nine words must start at zero. At most 32 bytes follow and
  // fill words 0 to 7, so word 8 stays zero.
  std::memset(out, 0, sizeof *out);
  // A 33-byte value 00 ff .. loses its zero and fits, while one that starts with 01 keeps its
  // length of 33 and is refused below.
  while (len > 32 && *be == 0) {
    ++be;
    --len;
  }
  if (len > 32) return false;
  // Counts from the last byte: for 01 02 03 04 05, i = 0 to 3 build data[0] = 0x02030405 and i = 4
  // puts 01 into the low byte of data[1].
  for (size_t i = 0; i < len; ++i)
    out->data[i / 4] |= static_cast<uint32_t>(be[len - 1 - i]) << ((i % 4) * 8);
  return true;
}

Bytes sha256(const Bytes &m) {
  Bytes d(32);
  uint32_t len = 32;
  EXPECT_EQ(tz_hash_256(m.data(), static_cast<uint32_t>(m.size()), d.data(), &len), 0);
  return d;
}

// Holds a public key in the platform's form, cut from a 65-byte uncompressed point: the leading
// format byte is skipped, x is bytes 1 to 32 and y bytes 33 to 64.
struct Verifier {
  qsee_ecc_affine_point_t key{};
  explicit Verifier(const Bytes &uncompressed) {
    EXPECT_EQ(uncompressed.size(), 65u);
    EXPECT_TRUE(bigval(uncompressed.data() + 1, 32, &key.x));
    EXPECT_TRUE(bigval(uncompressed.data() + 33, 32, &key.y));
    key.infinity = 0;
  }
  // An r||s signature of P-256 is exactly 64 bytes; other sizes (shorter
  // encodings of small values among them) are refused before the platform
  // sees them.
  int verify(const Bytes &digest, const Bytes &sig) const {
    qsee_ecc_bigval_t d;
    qsee_ecdsa_sig_t s;
    size_t half = sig.size() / 2;
    // The size test comes first so that a signature of another size is never split or read. The
    // caller must pass a digest of at least 32 bytes. The result -2 lets the vector test tell this
    // refusal from one by the platform.
    if (sig.size() != 64 || !bigval(digest.data(), 32, &d) || !bigval(sig.data(), half, &s.r) ||
        !bigval(sig.data() + half, half, &s.s))
      return -2;
    return qsee_SW_ECDSA_Verify(&d, &key, &s);
  }
};

TEST(CryptoEcdsa, WycheproofP256RawSignatures) {
  auto doc = crypto_test::load_vectors("ecdsa_secp256r1_sha256_p1363_test.json");
  ASSERT_TRUE(doc);
  int valid = 0, invalid = 0, refused_by_platform = 0;
  crypto_test::for_each_vector(doc.get(), [&](json_t *group, json_t *t) {
    SCOPED_TRACE(testing::Message() << "tcId " << json_integer_value(json_object_get(t, "tcId")));
    Verifier v(hex(crypto_test::str(json_object_get(group, "publicKey"), "uncompressed")));
    Bytes digest = sha256(hex(crypto_test::str(t, "msg")));
    int rc = v.verify(digest, hex(crypto_test::str(t, "sig")));
    if (crypto_test::str(t, "result") == "valid") {
      EXPECT_EQ(rc, 0);
      ++valid;
    } else {
      EXPECT_NE(rc, 0);
      ++invalid;
      // A code other than -2 means the call got past the size check. Of the 89 invalid vectors 68
      // do, so the other 21 stop in verify.
      if (rc != -2) ++refused_by_platform;
    }
  });
  EXPECT_EQ(valid, 173);
  EXPECT_EQ(invalid, 89);
  EXPECT_EQ(refused_by_platform, 68);  // the invalid ones of 64 bytes
}

// Loads one valid vector into the platform's structures. Each test spoils a copy of one value and
// leaves the rest valid, so a refusal can only come from that change.
class CryptoEcdsaValues : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = crypto_test::load_vectors("ecdsa_secp256r1_sha256_p1363_test.json");
    ASSERT_TRUE(doc);
    json_t *group = json_array_get(json_object_get(doc.get(), "testGroups"), 0);
    json_t *t = json_array_get(json_object_get(group, "tests"), 0);
    ASSERT_EQ(crypto_test::str(t, "result"), "valid");
    point = hex(crypto_test::str(json_object_get(group, "publicKey"), "uncompressed"));
    digest = sha256(hex(crypto_test::str(t, "msg")));
    sig = hex(crypto_test::str(t, "sig"));
    ASSERT_EQ(sig.size(), 64u);
    Verifier v(point);
    key = v.key;
    ASSERT_TRUE(bigval(digest.data(), 32, &d));
    ASSERT_TRUE(bigval(sig.data(), 32, &s.r));
    ASSERT_TRUE(bigval(sig.data() + 32, 32, &s.s));
    // The untouched values must verify first; otherwise the refusals expected by the tests would
    // prove nothing.
    ASSERT_EQ(qsee_SW_ECDSA_Verify(&d, &key, &s), 0);
  }
  Bytes point, digest, sig;
  qsee_ecc_affine_point_t key{};
  qsee_ecc_bigval_t d{};
  qsee_ecdsa_sig_t s{};
};

TEST_F(CryptoEcdsaValues, AnyChangedBitFails) {
  for (int word = 0; word < 8; ++word) {
    // The lowest and the highest bit of each of the eight value words, tried in r, s and the
    // digest in turn.
    for (uint32_t bit : {1u, 0x80000000u}) {
      qsee_ecdsa_sig_t bad = s;
      bad.r.data[word] ^= bit;
      EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
      bad = s;
      bad.s.data[word] ^= bit;
      EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
      qsee_ecc_bigval_t bd = d;
      bd.data[word] ^= bit;
      EXPECT_NE(qsee_SW_ECDSA_Verify(&bd, &key, &s), 0);
    }
  }
}

TEST_F(CryptoEcdsaValues, ValuesBeyondThe256BitsAreRefused) {
  qsee_ecdsa_sig_t bad = s;
  // Word 8 lies above the 256 bits, so a 1 there adds 2^256 to an otherwise valid value. Ignoring
  // that word would let the signature pass.
  bad.r.data[8] = 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
  bad = s;
  bad.s.data[8] = 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
  qsee_ecc_bigval_t bd = d;
  bd.data[8] = 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&bd, &key, &s), 0);
  qsee_ecc_affine_point_t bk = key;
  bk.x.data[8] = 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &bk, &s), 0);
}

TEST_F(CryptoEcdsaValues, KeysOffTheCurveOrAtInfinityAreRefused) {
  qsee_ecc_affine_point_t bad = key;
  bad.y.data[0] ^= 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &bad, &s), 0);
  bad = key;
  bad.infinity = 1;
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &bad, &s), 0);
  // Here infinity is 0, so the coordinates themselves must be refused: (0, 0) does not satisfy the
  // P-256 equation, whose constant term is not zero.
  qsee_ecc_affine_point_t zero{};
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &zero, &s), 0);
  EXPECT_NE(qsee_SW_ECDSA_Verify(nullptr, &key, &s), 0);
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, nullptr, &s), 0);
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, nullptr), 0);
}

TEST_F(CryptoEcdsaValues, ZeroSignatureHalvesFail) {
  qsee_ecdsa_sig_t bad = s;
  // ECDSA requires both r and s to be between 1 and the group order minus 1, so zero is out of
  // range for either.
  std::memset(&bad.r, 0, sizeof bad.r);
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
  bad = s;
  std::memset(&bad.s, 0, sizeof bad.s);
  EXPECT_NE(qsee_SW_ECDSA_Verify(&d, &key, &bad), 0);
}

}  // namespace
