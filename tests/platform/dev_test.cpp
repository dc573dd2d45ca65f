// Device identity and root signatures: CPU identifier text, root signing by
// the device's own key (checked with the public key the factory side reads),
// and software verification against the built-in production key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ec_test_util.h"
#include "host/device.h"
#include "host/faults.h"
#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform_test_util.h"

namespace {

// Follows values across the platform boundary in both directions: what the device signs is checked
// with OpenSSL, and what OpenSSL signs with fixture keys is checked by the platform's verifier.
// The identifier tests share the helper below, which fills its buffer with 'x' so that the
// terminator at index 16 must come from dev_get_cpuid itself. Service faults and the open device
// are shared state, so a test that changes either in mid-course sets it back before going on.
std::string cpuid() {
  char text[32];
  std::memset(text, 'x', sizeof text);
  uint32_t len = 0;
  EXPECT_EQ(dev_get_cpuid(text, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(text[16], '\0');
  return std::string(text);
}

struct SerialCase {
  const char *serial;
  const char *text;
};

class CpuId : public PlatformDevice, public ::testing::WithParamInterface<SerialCase> {
 protected:
  const char *device_serial() const override { return GetParam().serial; }
};

TEST_P(CpuId, IsTheSerialAsSixteenLowercaseHexDigits) {
  EXPECT_EQ(cpuid(), GetParam().text);
  EXPECT_TRUE(logged(std::string("qcom cpuid is ") + GetParam().text));
}

// The cases cover leading zeros, uppercase input that must come out lowercase, and the two
// extremes. The all-zero serial gives the same text as a missing service, so the log is what tells
// the two apart.
INSTANTIATE_TEST_SUITE_P(Serials, CpuId,
                         ::testing::Values(SerialCase{"00000000000000ff", "00000000000000ff"},
                                           SerialCase{"0123456789ABCDEF", "0123456789abcdef"},
                                           SerialCase{"ffffffffffffffff", "ffffffffffffffff"},
                                           SerialCase{"0000000000000000", "0000000000000000"}));

class Dev : public PlatformDevice {};

TEST_F(Dev, CpuIdWithoutTheServiceIsSixteenZeros) {
  // The helper still expects a result of 0 and a length of 16 here: a caller gets the zeros as a
  // success and learns of the failure from the log alone.
  host_fault_services(true, false);
  EXPECT_EQ(cpuid(), "0000000000000000");
  EXPECT_TRUE(logged("qcom get serial num failed"));
}

TEST_F(Dev, CpuIdRefusesANullBuffer) {
  uint32_t len = 0;
  EXPECT_EQ(dev_get_cpuid(nullptr, &len), -1);
}

TEST_F(Dev, RootSignatureVerifiesWithTheDevicePublicKeyAndFailsAfterAnyChange) {
  const std::string data = "{\"fid\": \"factory-1\", \"project\": \"quorlan\"}";
  uint8_t sig[64] = {};
  uint32_t sig_len = sizeof sig;
  // The raw text goes in, and verify_with_pem hashes it with SHA-256 before checking, so
  // orvane_root_sign has to do the same hashing itself.
  ASSERT_EQ(orvane_root_sign(reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()), sig,
                             &sig_len),
            0);
  ASSERT_EQ(sig_len, 64u);
  const std::string pem = host_root_pubkey_pem();
  ASSERT_NE(pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  std::vector<uint8_t> rs(sig, sig + 64);
  EXPECT_TRUE(verify_with_pem(pem, data, rs));
  // One flipped bit per byte covers both r (bytes 0 to 31) and s (bytes 32 to 63).
  for (size_t i = 0; i < rs.size(); ++i) {
    std::vector<uint8_t> bad = rs;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_with_pem(pem, data, bad)) << "signature byte " << i;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    std::string bad = data;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(verify_with_pem(pem, bad, rs)) << "data byte " << i;
  }
  // Another device's key does not verify it.
  std::string other = make_temp_device();
  ASSERT_FALSE(other.empty());
  std::string mine = device_dir();
  // Opening another device replaces the current one, so host_root_pubkey_pem now returns the other
  // device's key. The first device is opened again before the other's directory is removed.
  ASSERT_EQ(host_device_open(other.c_str()), 0);
  EXPECT_FALSE(verify_with_pem(host_root_pubkey_pem(), data, rs));
  ASSERT_EQ(host_device_open(mine.c_str()), 0);
  remove_tree(other);
}

TEST_F(Dev, RootSignFailures) {
  uint8_t digest[32] = {1, 2, 3};
  uint8_t sig[64];
  // The fill pattern shows whether a failed call wrote to the signature buffer.
  std::memset(sig, 0xAA, sizeof sig);
  uint32_t sig_len = sizeof sig;

  host_fault_services(false, true);
  // On failure the length and the buffer stay as they were. root_sign reports 1, and
  // orvane_root_sign turns the same failure into -1.
  EXPECT_EQ(root_sign(digest, 32, sig, &sig_len), 1);
  EXPECT_TRUE(logged("service start fail"));
  EXPECT_EQ(sig_len, 64u);
  EXPECT_EQ(sig[0], 0xAA);
  EXPECT_EQ(orvane_root_sign(digest, 32, sig, &sig_len), -1);
  EXPECT_TRUE(logged("root sign failed"));
  host_fault_services(false, false);

  // A buffer too small for the signature is refused by the service.
  uint32_t small = 32;
  // The signature needs 64 bytes and 32 are offered. The service's result 1 appears in the log as
  // 0x00000001, and the length is not raised to the size needed.
  EXPECT_EQ(root_sign(digest, 32, sig, &small), 1);
  EXPECT_TRUE(logged("enroll fail 0x00000001"));
  EXPECT_EQ(small, 32u);
  // The service signs 32-byte digests only.
  sig_len = sizeof sig;
  EXPECT_NE(root_sign(digest, 20, sig, &sig_len), 0);
  // A good call right after the refusals shows that they leave the service usable.
  EXPECT_EQ(root_sign(digest, 32, sig, &sig_len), 0);
  EXPECT_EQ(sig_len, 64u);
}

// Holds both fixture keys for tests that need the production one to match the built-in key. When
// SetUp skips or fails an assertion, the test body does not run but TearDown does; EVP_PKEY_free
// accepts null, so a key that was not loaded does no harm there.
class RootVerify : public PlatformDevice {
 protected:
  void SetUp() override {
    PlatformDevice::SetUp();
    prod_ = load_private_pem(fixture_key_path("root_verify_prod_DEV_TEST_ONLY.key.pem"));
    dev_ = load_private_pem(fixture_key_path("root_verify_dev_TEST_ONLY.key.pem"));
    ASSERT_NE(prod_, nullptr);
    ASSERT_NE(dev_, nullptr);
    if (p256_xy(prod_) != std::vector<uint8_t>(g_root_pub_prod, g_root_pub_prod + 64))
      GTEST_SKIP() << "the build provisions its own production key";
  }
  void TearDown() override {
    EVP_PKEY_free(prod_);
    EVP_PKEY_free(dev_);
    PlatformDevice::TearDown();
  }
  EVP_PKEY *prod_ = nullptr;
  EVP_PKEY *dev_ = nullptr;
};

TEST_F(RootVerify, ProductionKeyVerifiesItsSignaturesOnly) {
  // With the flag at 0 the production key is the one in force, which the rest of this test depends
  // on.
  ASSERT_EQ(ec_get_env(), 0u);
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> sig = sign_digest(prod_, digest);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(ecc_verify_signature(digest, 32, sig.data(), 64), 0);
  for (size_t i = 0; i < 64; ++i) {
    std::vector<uint8_t> bad = sig;
    // This flips the top bit of a byte; in bytes 0 and 32 that moves r or s by 2^255.
    bad[i] ^= 0x80;
    EXPECT_NE(ecc_verify_signature(digest, 32, bad.data(), 64), 0) << "signature byte " << i;
  }
  for (size_t i = 0; i < 32; ++i) {
    uint8_t bad[32];
    std::memcpy(bad, digest, 32);
    bad[i] ^= 0x01;
    EXPECT_NE(ecc_verify_signature(bad, 32, sig.data(), 64), 0) << "digest byte " << i;
  }
  std::vector<uint8_t> dev_sig = sign_digest(dev_, digest);
  EXPECT_NE(ecc_verify_signature(digest, 32, dev_sig.data(), 64), 0);
}

TEST_F(RootVerify, OrvaneRootVerifyHashesTheData) {
  const std::string data = "payload to be verified";
  std::vector<uint8_t> sig = sign_data(prod_, data);
  const auto *d = reinterpret_cast<const uint8_t *>(data.data());
  EXPECT_EQ(orvane_root_verify(d, static_cast<uint32_t>(data.size()), sig.data(), 64), 0);
  // Dropping the last byte changes the hash, so the same signature must fail.
  EXPECT_NE(orvane_root_verify(d, static_cast<uint32_t>(data.size() - 1), sig.data(), 64), 0);
}

TEST_F(RootVerify, SignatureLengthsThatDoNotFitAreRefused) {
  uint8_t digest[32] = {9};
  std::vector<uint8_t> sig = sign_digest(prod_, digest);
  std::vector<uint8_t> big(80, 0);
  // Halves of 33 bytes or more, odd lengths and no signature never reach the verifier.
  for (uint32_t len : {0u, 1u, 63u, 65u, 66u, 72u, 80u}) {
    // Clearing the log in each round makes sure the message found below comes from this length and
    // not from an earlier one.
    tz_clear_log_cache();
    std::memcpy(big.data(), sig.data(), 64);
    EXPECT_EQ(ecc_verify_signature(digest, 32, big.data(), len), -1) << len;
    EXPECT_TRUE(logged("illegal signature length")) << len;
  }
  EXPECT_EQ(ecc_verify_signature(digest, 32, nullptr, 64), -1);
  EXPECT_EQ(ecc_verify_signature(digest, 31, sig.data(), 64), -1);
  EXPECT_EQ(ecc_verify_signature(nullptr, 32, sig.data(), 64), -1);
  // Shorter halves are read as the smaller values they are.
  EXPECT_NE(ecc_verify_signature(digest, 32, sig.data(), 62), 0);
}

}  // namespace
