// AES-CBC with PKCS#7 padding through the cipher wrappers: cipher and mode
// numbers, streaming feeds in both directions, the padding step (every
// padding byte checked), output capacities, and the Wycheproof AES-CBC-PKCS5
// vectors. OpenSSL serves as the independent reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_vectors.h"
#include "host/faults.h"
#include "platform/tz_crypto.h"
#include "qsee/qsee_heap.h"

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::to_hex;

namespace {

const Bytes kKey16 = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kKey32 = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv = hex("f0e0d0c0b0a090807060504030201000");

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Reference: OpenSSL AES-CBC; pad selects PKCS#7.
Bytes reference(bool enc, const Bytes &key, const Bytes &iv, const Bytes &in, bool pad) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER *cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

struct Cipher {
  tz_cipher_ctx *ctx = nullptr;
  Cipher(uint32_t number, const Bytes &key, const Bytes &iv, uint32_t dir) {
    EXPECT_EQ(tz_cipher_init(number, &ctx), 0);
    if (!ctx) return;
    EXPECT_EQ(tz_cipher_set_key(ctx, key.data(), static_cast<uint32_t>(key.size())), 0);
    EXPECT_EQ(tz_cipher_set_iv(ctx, iv.data(), static_cast<uint32_t>(iv.size())), 0);
    EXPECT_EQ(tz_cipher_set_mode(ctx, 0), 0);
    EXPECT_EQ(tz_cipher_set_dir(ctx, dir), 0);
  }
  ~Cipher() {
    if (ctx) {
      EXPECT_EQ(tz_cipher_free(ctx), 0);
    }
  }
};

uint32_t number_for(const Bytes &key) { return key.size() == 16 ? TZ_CIPHER_AES128 : TZ_CIPHER_AES256; }

// Runs the input through update in the given feed sizes (the last size
// repeats), then finish; returns the status of the first failure.
int run_feeds(uint32_t dir, const Bytes &key, const Bytes &iv, const Bytes &in,
              const std::vector<size_t> &feeds, Bytes *out, std::vector<uint32_t> *produced = nullptr) {
  Cipher c(number_for(key), key, iv, dir);
  if (!c.ctx) return -100;
  out->clear();
  size_t off = 0, fi = 0;
  while (off < in.size()) {
    size_t n = feeds[fi < feeds.size() ? fi : feeds.size() - 1];
    ++fi;
    if (n > in.size() - off) n = in.size() - off;
    Bytes buf(n + 32);
    uint32_t len = static_cast<uint32_t>(buf.size());
    int rc = tz_cipher_update(c.ctx, in.data() + off, static_cast<uint32_t>(n), buf.data(), &len);
    if (rc != 0) return rc;
    if (produced) produced->push_back(len);
    out->insert(out->end(), buf.begin(), buf.begin() + len);
    off += n;
  }
  uint8_t last[16];
  uint32_t len = 0;
  int rc = tz_cipher_finish(c.ctx, last, &len);
  if (rc != 0) return rc;
  out->insert(out->end(), last, last + len);
  return 0;
}

TEST(CryptoCipher, CipherAndModeNumbers) {
  struct {
    uint32_t number;
    bool ok;
  } cases[] = {{TZ_CIPHER_AES128, true}, {1, false}, {TZ_CIPHER_AES256, true}, {3, false}, {0xffffffffu, false}};
  for (auto &c : cases) {
    tz_cipher_ctx *ctx = nullptr;
    EXPECT_EQ(tz_cipher_init(c.number, &ctx) == 0, c.ok) << c.number;
    EXPECT_EQ(ctx != nullptr, c.ok);
    if (ctx) {
      EXPECT_EQ(tz_cipher_get_block_size(ctx), 16u);
      EXPECT_EQ(tz_cipher_set_mode(ctx, 1), -1);
      EXPECT_EQ(tz_cipher_set_mode(ctx, 0), 0);
      EXPECT_EQ(tz_cipher_free(ctx), 0);
    }
  }
  EXPECT_EQ(tz_cipher_free(nullptr), -1);
}

TEST(CryptoCipher, KeyLengthMustMatchTheCipher) {
  tz_cipher_ctx *ctx = nullptr;
  ASSERT_EQ(tz_cipher_init(TZ_CIPHER_AES128, &ctx), 0);
  EXPECT_NE(tz_cipher_set_key(ctx, kKey32.data(), 32), 0);
  EXPECT_NE(tz_cipher_set_iv(ctx, kIv.data(), 8), 0);
  EXPECT_EQ(tz_cipher_set_key(ctx, kKey16.data(), 16), 0);
  EXPECT_EQ(tz_cipher_free(ctx), 0);
  ASSERT_EQ(tz_cipher_init(TZ_CIPHER_AES256, &ctx), 0);
  EXPECT_NE(tz_cipher_set_key(ctx, kKey16.data(), 16), 0);
  EXPECT_EQ(tz_cipher_set_key(ctx, kKey32.data(), 32), 0);
  EXPECT_EQ(tz_cipher_free(ctx), 0);
}

TEST(CryptoCipher, InitWithoutMemoryHandsOutNothing) {
  crypto_test::expect_init_without_memory_hands_out_nothing<tz_cipher_ctx>(
      [](tz_cipher_ctx **c) { return tz_cipher_init(TZ_CIPHER_AES128, c); });
}

TEST(CryptoCipher, EncryptingNothingGivesOneBlockOfSixteens) {
  Bytes out;
  ASSERT_EQ(run_feeds(0, kKey16, kIv, {}, {16}, &out), 0);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(reference(false, kKey16, kIv, out, false), Bytes(16, 16));
}

TEST(CryptoCipher, EncryptingOneBlockAddsAWholeBlockOfPadding) {
  Bytes in = pattern(16), out;
  ASSERT_EQ(run_feeds(0, kKey16, kIv, in, {16}, &out), 0);
  ASSERT_EQ(out.size(), 32u);
  Bytes plain = reference(false, kKey16, kIv, out, false);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), in);
  EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 16));
}

// Any way of cutting the input gives the same ciphertext, and decrypting it
// in any cuts gives the input back.
TEST(CryptoCipher, FeedsOfAnySizeMatchTheReference) {
  const std::vector<std::vector<size_t>> feeds = {
      {1}, {15}, {16}, {17}, {31}, {32}, {33}, {100}, {3, 13, 16, 1, 47}, {16, 0, 16}, {1000}};
  for (const Bytes &key : {kKey16, kKey32}) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u, 33u, 64u, 100u, 257u}) {
      Bytes in = pattern(len);
      Bytes want = reference(true, key, kIv, in, true);
      for (const auto &f : feeds) {
        SCOPED_TRACE(testing::Message() << "key " << key.size() << " len " << len << " feed " << f[0]);
        Bytes ct, pt;
        ASSERT_EQ(run_feeds(0, key, kIv, in, f, &ct), 0);
        EXPECT_EQ(to_hex(ct), to_hex(want));
        ASSERT_EQ(run_feeds(1, key, kIv, want, f, &pt), 0);
        EXPECT_EQ(to_hex(pt), to_hex(in));
      }
    }
  }
}

TEST(CryptoCipher, DecryptingHoldsBackTheLastBlock) {
  Bytes in = pattern(48);
  Bytes ct = reference(true, kKey16, kIv, in, true);  // 64 bytes
  ASSERT_EQ(ct.size(), 64u);
  Bytes out;
  std::vector<uint32_t> produced;
  ASSERT_EQ(run_feeds(1, kKey16, kIv, ct, {16}, &out, &produced), 0);
  EXPECT_EQ(produced, (std::vector<uint32_t>{0, 16, 16, 16}));
  EXPECT_EQ(out, in);
  // Encrypting feeds of 16 produce each block at once.
  produced.clear();
  ASSERT_EQ(run_feeds(0, kKey16, kIv, in, {16}, &out, &produced), 0);
  EXPECT_EQ(produced, (std::vector<uint32_t>{16, 16, 16}));
}

TEST(CryptoCipher, DecryptFinishNeedsExactlyOneHeldBlock) {
  Bytes ct = reference(true, kKey16, kIv, pattern(20), true);  // 32 bytes
  for (size_t fed : {0u, 5u, 15u, 17u, 31u}) {
    Cipher c(TZ_CIPHER_AES128, kKey16, kIv, 1);
    uint8_t out[64];
    uint32_t len = sizeof out;
    ASSERT_EQ(tz_cipher_update(c.ctx, ct.data(), static_cast<uint32_t>(fed), out, &len), 0);
    uint32_t flen = 99;
    EXPECT_EQ(tz_cipher_finish(c.ctx, out, &flen), -1) << fed;
    EXPECT_EQ(flen, 99u);
  }
}

// The last plaintext block decides: its last byte p must be 1..16 and every
// one of the last p bytes must equal p.
TEST(CryptoCipher, DecryptFinishChecksEveryPaddingByte) {
  struct {
    const char *name;
    std::string last_block;  // hex of the final plaintext block
    int want_len;            // -1: refused
  } cases[] = {
      {"one byte", "000102030405060708090a0b0c0d0e01", 15},
      {"whole block", "10101010101010101010101010101010", 0},
      {"five", "000102030405060708090a0505050505", 11},
      {"zero", "000102030405060708090a0b0c0d0e00", -1},
      {"seventeen", "11111111111111111111111111111111", -1},
      {"ff", "ffffffffffffffffffffffffffffffff", -1},
      {"first pad byte wrong", "000102030405060708090a0405050505", -1},
      {"byte before the padding differs", "00010203040506070809000505050505", 11},
      {"middle pad byte wrong", "00010203040506070809050505040505", -1},
      {"sixteen with one wrong", "10101010101010101010101010101011", -1},
      {"sixteen first wrong", "00101010101010101010101010101010", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = pattern(16);
    Bytes last = hex(c.last_block);
    plain.insert(plain.end(), last.begin(), last.end());
    Bytes ct = reference(true, kKey16, kIv, plain, false);
    tz_clear_log_cache();
    Bytes out;
    int rc = run_feeds(1, kKey16, kIv, ct, {32}, &out);
    if (c.want_len < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(crypto_test::log_cache().find("cipher final block failed"), std::string::npos);
    } else {
      ASSERT_EQ(rc, 0);
      Bytes want(pattern(16));
      want.insert(want.end(), last.begin(), last.begin() + c.want_len);
      EXPECT_EQ(to_hex(out), to_hex(want));
    }
  }
}

TEST(CryptoCipher, FinishZeroesThePaddingItRemoves) {
  Bytes ct = reference(true, kKey16, kIv, pattern(5), true);
  Cipher c(TZ_CIPHER_AES128, kKey16, kIv, 1);
  uint8_t out[16];
  uint32_t len = 16;
  ASSERT_EQ(tz_cipher_update(c.ctx, ct.data(), 16, out, &len), 0);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(tz_cipher_finish(c.ctx, out, &len), 0);
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(Bytes(out, out + 5), pattern(5));
  EXPECT_EQ(Bytes(out + 5, out + 16), Bytes(11, 0));
}

TEST(CryptoCipher, TooSmallOutputFails) {
  Bytes in = pattern(64);
  Cipher c(TZ_CIPHER_AES128, kKey16, kIv, 0);
  uint8_t out[64];
  uint32_t len = 47;
  EXPECT_NE(tz_cipher_update(c.ctx, in.data(), 48, out, &len), 0);
}

TEST(CryptoCipher, DirectionAndUnkeyedContext) {
  tz_cipher_ctx *ctx = nullptr;
  ASSERT_EQ(tz_cipher_init(TZ_CIPHER_AES128, &ctx), 0);
  EXPECT_EQ(tz_cipher_set_dir(ctx, 2), -1);
  EXPECT_EQ(tz_cipher_set_dir(ctx, 0), 0);
  Bytes in = pattern(32);
  uint8_t out[48];
  uint32_t len = sizeof out;
  EXPECT_NE(tz_cipher_update(ctx, in.data(), 32, out, &len), 0);  // no key
  EXPECT_EQ(tz_cipher_free(ctx), 0);
}

// Wycheproof AES-CBC-PKCS5: every valid vector encrypts and decrypts right,
// every invalid one is refused on decryption. The platform has AES-128 and
// AES-256 only (cipher number 1 is refused), so the 192-bit group is checked
// to be refused at the key step.
TEST(CryptoCipher, WycheproofAesCbcPkcs5) {
  auto doc = crypto_test::load_vectors("aes_cbc_pkcs5_test.json");
  ASSERT_TRUE(doc);
  int valid = 0, invalid = 0, refused_keys = 0;
  crypto_test::for_each_vector(doc.get(), [&](json_t *group, json_t *t) {
    SCOPED_TRACE(testing::Message() << "tcId " << json_integer_value(json_object_get(t, "tcId")));
    Bytes key = hex(crypto_test::str(t, "key")), iv = hex(crypto_test::str(t, "iv"));
    Bytes msg = hex(crypto_test::str(t, "msg")), ct = hex(crypto_test::str(t, "ct"));
    std::string result = crypto_test::str(t, "result");
    if (json_integer_value(json_object_get(group, "keySize")) == 192) {
      for (uint32_t number : {TZ_CIPHER_AES128, TZ_CIPHER_AES256}) {
        tz_cipher_ctx *ctx = nullptr;
        ASSERT_EQ(tz_cipher_init(number, &ctx), 0);
        EXPECT_NE(tz_cipher_set_key(ctx, key.data(), 24), 0);
        tz_cipher_free(ctx);
      }
      ++refused_keys;
      return;
    }
    Bytes out;
    if (result == "valid") {
      ASSERT_EQ(run_feeds(0, key, iv, msg, {7, 16, 100}, &out), 0);
      EXPECT_EQ(to_hex(out), to_hex(ct));
      ASSERT_EQ(run_feeds(1, key, iv, ct, {16}, &out), 0);
      EXPECT_EQ(to_hex(out), to_hex(msg));
      ASSERT_EQ(run_feeds(1, key, iv, ct, {5, 40}, &out), 0);
      EXPECT_EQ(to_hex(out), to_hex(msg));
      ++valid;
    } else {
      EXPECT_EQ(result, "invalid");
      EXPECT_NE(run_feeds(1, key, iv, ct, {16}, &out), 0);
      EXPECT_NE(run_feeds(1, key, iv, ct, {3}, &out), 0);
      ++invalid;
    }
  });
  EXPECT_EQ(valid, 48);
  EXPECT_EQ(invalid, 96);
  EXPECT_EQ(refused_keys, 72);
}

}  // namespace
