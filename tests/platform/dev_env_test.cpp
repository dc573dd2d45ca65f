// The development-environment flag and the one-way switch of root-signature
// verification to the development key. Process-wide state: its own program.
#include <gtest/gtest.h>

#include <vector>

#include "ec_test_util.h"
#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform_test_util.h"

namespace {

// Sets the flag, verifies, clears it and verifies again, to show that the choice of key follows
// the flag in one direction. The first test just reads the flag back and checks no signature; the
// second signs one digest with both fixture keys and checks both signatures after each change. The
// order 0, 1, 0 matters, since nothing after the middle step can bring the production key back.
class DevEnv : public PlatformDevice {};

TEST_F(DevEnv, FlagKeepsTheLow32Bits) {
  EXPECT_EQ(ec_get_env(), 0u);
  // Bits 32 and 0 are set here, so 1 is read back; 0x200000000 has bit 33 alone and reads back as
  // 0.
  ec_set_env(0x100000001ULL);
  EXPECT_EQ(ec_get_env(), 1u);
  ec_set_env(0x200000000ULL);
  EXPECT_EQ(ec_get_env(), 0u);
}

TEST_F(DevEnv, OnceTheDevelopmentKeyIsChosenItStays) {
  EVP_PKEY *prod = load_private_pem(fixture_key_path("root_verify_prod_DEV_TEST_ONLY.key.pem"));
  EVP_PKEY *dev = load_private_pem(fixture_key_path("root_verify_dev_TEST_ONLY.key.pem"));
  ASSERT_NE(prod, nullptr);
  ASSERT_NE(dev, nullptr);
  // p256_xy gives an empty vector when it can't read a key, which also counts as a mismatch and
  // leads to the skip.
  bool builtin = p256_xy(prod) == std::vector<uint8_t>(g_root_pub_prod, g_root_pub_prod + 64) &&
                 p256_xy(dev) == std::vector<uint8_t>(g_root_pub_dev, g_root_pub_dev + 64);
  if (!builtin) {
    // GTEST_SKIP returns from the test, so the keys must be freed first.
    EVP_PKEY_free(prod);
    EVP_PKEY_free(dev);
    GTEST_SKIP() << "the build provisions its own root keys";
  }
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> prod_sig = sign_digest(prod, digest);
  std::vector<uint8_t> dev_sig = sign_digest(dev, digest);

  ec_set_env(0);
  EXPECT_EQ(ecc_verify_signature(digest, 32, prod_sig.data(), 64), 0);
  EXPECT_NE(ecc_verify_signature(digest, 32, dev_sig.data(), 64), 0);

  ec_set_env(1);
  EXPECT_NE(ecc_verify_signature(digest, 32, prod_sig.data(), 64), 0);
  EXPECT_EQ(ecc_verify_signature(digest, 32, dev_sig.data(), 64), 0);

  // Clearing the flag does not bring the production key back.
  ec_set_env(0);
  EXPECT_NE(ecc_verify_signature(digest, 32, prod_sig.data(), 64), 0);
  EXPECT_EQ(ecc_verify_signature(digest, 32, dev_sig.data(), 64), 0);
  EVP_PKEY_free(prod);
  EVP_PKEY_free(dev);
}

}  // namespace
