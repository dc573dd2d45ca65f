// Random bytes, SHA-2 hashing and HMAC through the crypto wrappers: algorithm
// numbers, known answers, streaming, capacities and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_vectors.h"
#include "host/faults.h"
#include "platform/tz_crypto.h"
#include "qsee/qsee_heap.h"

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::to_hex;

namespace {

const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// One algorithm with its digest size in bytes, which also serves as the capacity passed to finish.
struct HashCase {
  uint32_t number;
  uint32_t size;
  const char *abc;  // digest of "abc"
};
const HashCase kHashes[] = {
    {TZ_HASH_SHA256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {TZ_HASH_SHA384, 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {TZ_HASH_SHA512, 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(CryptoHash, StreamingDigestsInPiecesMatchKnownAnswers) {
  for (const HashCase &c : kHashes) {
    SCOPED_TRACE(c.number);
    qsee_hash_ctx *ctx = nullptr;
    ASSERT_EQ(tz_hash_init(c.number, &ctx), 0);
    ASSERT_EQ(tz_hash_update(ctx, u8("a"), 1), 0);
    // An empty piece in the middle must succeed and leave the running digest as it was, or the
    // answer for "abc" would not come out.
    ASSERT_EQ(tz_hash_update(ctx, u8(""), 0), 0);
    ASSERT_EQ(tz_hash_update(ctx, u8("bc"), 2), 0);
    uint8_t out[64] = {0};
    uint32_t len = c.size;
    ASSERT_EQ(tz_hash_finish(ctx, out, &len), 0);
    EXPECT_EQ(len, c.size);  // the length argument is only read
    EXPECT_EQ(to_hex(out, c.size), c.abc);
    // After a reset the context digests a new message.
    ASSERT_EQ(tz_hash_update(ctx, u8("xyz"), 3), 0);
    // Drops the "xyz" already fed in. Without the reset the next digest would cover "xyzabc" and
    // miss the known answer.
    ASSERT_EQ(tz_hash_reset(ctx), 0);
    ASSERT_EQ(tz_hash_update(ctx, u8("abc"), 3), 0);
    // Clears the first digest, so the comparison below cannot pass on bytes left over from it.
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(tz_hash_finish(ctx, out, &len), 0);
    EXPECT_EQ(to_hex(out, c.size), c.abc);
    EXPECT_EQ(tz_hash_free(ctx), 0);
  }
}

TEST(CryptoHash, FinishRefusesACapacityBelowTheDigest) {
  qsee_hash_ctx *ctx = nullptr;
  ASSERT_EQ(tz_hash_init(TZ_HASH_SHA512, &ctx), 0);
  uint8_t out[64];
  // One byte less than the 64 that SHA-512 produces.
  uint32_t len = 63;
  EXPECT_NE(tz_hash_finish(ctx, out, &len), 0);
  EXPECT_EQ(tz_hash_free(ctx), 0);
}

TEST(CryptoHash, UnknownNumbersAreRefused) {
  for (uint32_t number : {3u, 4u, 0xffffffffu}) {
    // A marker address that is compared but never dereferenced. It shows that a refused init
    // leaves the caller's pointer alone instead of setting it to null.
    qsee_hash_ctx *hctx = reinterpret_cast<qsee_hash_ctx *>(0x1);
    EXPECT_EQ(tz_hash_init(number, &hctx), -1) << number;
    EXPECT_EQ(hctx, reinterpret_cast<qsee_hash_ctx *>(0x1));
    tz_hmac_ctx *mctx = nullptr;
    EXPECT_EQ(tz_hmac_init(number, &mctx), -1) << number;
    EXPECT_EQ(mctx, nullptr);
  }
}

TEST(CryptoHash, OneShotSha256) {
  // The empty message, a short one and one of a million bytes, which spans many 64-byte blocks of
  // SHA-256.
  struct {
    std::string data;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto &c : cases) {
    uint8_t out[32] = {0};
    uint32_t len = 32;
    ASSERT_EQ(tz_hash_256(u8(c.data.c_str()), static_cast<uint32_t>(c.data.size()), out, &len), 0);
    EXPECT_EQ(to_hex(out, 32), c.digest);
  }
  uint8_t small[31];
  // The length is the capacity of the output here as well: 31 bytes cannot take a 32-byte digest.
  uint32_t len = 31;
  EXPECT_NE(tz_hash_256(u8("abc"), 3, small, &len), 0);
}

// RFC 4231 test cases 1 and 2 (key "Jefe") and a key longer than the block.
TEST(CryptoHmac, KnownAnswersForEveryNumber) {
  struct {
    uint32_t number;
    Bytes key;
    std::string data;
    uint32_t size;
    const char *mac;
  } cases[] = {
      {TZ_HMAC_SHA256, Bytes(20, 0x0b), "Hi There", 32,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {TZ_HMAC_SHA256, Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", 32,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {TZ_HMAC_SHA384, Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", 48,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {TZ_HMAC_SHA512, Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", 64,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {TZ_HMAC_SHA256, Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First", 32,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mac);
    tz_hmac_ctx *ctx = nullptr;
    ASSERT_EQ(tz_hmac_init(c.number, &ctx), 0);
    EXPECT_EQ(tz_hmac_get_hash_size(ctx), c.size);
    ASSERT_EQ(tz_hmac_set_key(ctx, c.key.data(), static_cast<uint32_t>(c.key.size())), 0);
    // Fed in two pieces.
    size_t half = c.data.size() / 2;
    // An odd length splits unevenly: the 7 bytes of a 7-byte text would go in as 3 and 4, because
    // the second piece takes whatever the first left.
    ASSERT_EQ(tz_hmac_update(ctx, u8(c.data.data()), static_cast<uint32_t>(half)), 0);
    ASSERT_EQ(tz_hmac_update(ctx, u8(c.data.data()) + half,
                             static_cast<uint32_t>(c.data.size() - half)),
              0);
    uint8_t out[64] = {0};
    // The refused finish must not use up the state. The next call finishes the same message on the
    // same context and still has to give the right MAC.
    EXPECT_NE(tz_hmac_finish(ctx, out, c.size - 1), 0);  // too small
    // The capacity may exceed the MAC: all 64 bytes are offered even for SHA-256, and just c.size
    // of them are compared.
    ASSERT_EQ(tz_hmac_finish(ctx, out, sizeof out), 0);
    EXPECT_EQ(to_hex(out, c.size), c.mac);
    // The key stays: a second message with the same key gives the same MAC.
    ASSERT_EQ(tz_hmac_update(ctx, u8(c.data.data()), static_cast<uint32_t>(c.data.size())), 0);
    uint8_t again[64] = {0};
    ASSERT_EQ(tz_hmac_finish(ctx, again, sizeof again), 0);
    EXPECT_EQ(to_hex(again, c.size), c.mac);
    EXPECT_EQ(tz_hmac_free(ctx), 0);
  }
}

TEST(CryptoHmac, HashSizeOfNullContextIsZeroAndUnkeyedContextFails) {
  EXPECT_EQ(tz_hmac_get_hash_size(nullptr), 0u);
  tz_hmac_ctx *ctx = nullptr;
  ASSERT_EQ(tz_hmac_init(TZ_HMAC_SHA256, &ctx), 0);
  // A context that was initialised but never given a key refuses data, and finish refuses it too.
  // It can still be freed normally.
  EXPECT_NE(tz_hmac_update(ctx, u8("x"), 1), 0);
  uint8_t out[32];
  EXPECT_NE(tz_hmac_finish(ctx, out, sizeof out), 0);
  EXPECT_EQ(tz_hmac_free(ctx), 0);
}

TEST(CryptoHmac, InitWithoutMemoryHandsOutNothing) {
  // The shared helper is given the init call as a lambda, which fixes the algorithm number and
  // leaves the out-pointer as the one argument.
  crypto_test::expect_init_without_memory_hands_out_nothing<tz_hmac_ctx>(
      [](tz_hmac_ctx **c) { return tz_hmac_init(TZ_HMAC_SHA256, c); });
}

TEST(CryptoRandom, FillsTheBufferWithFreshBytes) {
  uint8_t a[64] = {0}, b[64] = {0};
  ASSERT_EQ(tz_get_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(tz_get_random_bytes(b, sizeof b), 0);
  // Two independent fills of 64 bytes agree with a chance of 1 in 2^512, so equal buffers mean the
  // source repeats itself.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Guards against a call that reports success but leaves the buffer zeroed.
  EXPECT_NE(std::memcmp(a, Bytes(64, 0).data(), sizeof a), 0);
  // Asking for no bytes is a success, whereas a null buffer with a length of 4 is an error.
  EXPECT_EQ(tz_get_random_bytes(a, 0), 0);
  EXPECT_NE(tz_get_random_bytes(nullptr, 4), 0);
}

}  // namespace
