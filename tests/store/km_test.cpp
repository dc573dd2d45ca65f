// Key store: the roots and names of every file, whole-file loads, the device
// identifier, the provisioning check, PEM conversion and the token key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/tz_crypto.h"
#include "store/km.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

const uint8_t kBytes[] = "PEM text\n";  // 10 bytes with the NUL

class KmTest : public StoreFixture {
 protected:
  void TearDown() override {
    ec_set_env(0);
    StoreFixture::TearDown();
  }
  bool in_data(const std::string &n) const { return !raw(n).empty(); }
  bool in_persist(const std::string &n) const { return !raw_persist(n).empty(); }
  void put_persist(const std::string &name, const std::string &content) {
    fts_set_root_path_to_persist();
    ASSERT_EQ(put_plain(name, content), 0);
    fts_set_root_path_to_data();
  }
  void touch_raw(const std::string &root, const std::string &name) {
    FILE *f = fopen(fs_path(root + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
};

TEST_F(KmTest, EveryFileHasItsRootAndName) {
  struct Case {
    const char *what;
    uint32_t env;
    std::function<int()> save;
    const char *name;
    bool persist;
  } cases[] = {
      {"tee key", 0, [] { return km_save_tee_key(kBytes, sizeof kBytes); }, "tee_priv_key", true},
      {"test tee key", 1, [] { return km_save_tee_key(kBytes, sizeof kBytes); }, "test_tee_priv_key", true},
      {"tee crt", 0, [] { return km_save_tee_crt(kBytes, sizeof kBytes); }, "tee_crt", true},
      {"test tee crt", 1, [] { return km_save_tee_crt(kBytes, sizeof kBytes); }, "test_tee_crt", true},
      {"root ca", 0, [] { return km_save_tam_root_crt("Orvane TAM CA1", kBytes, sizeof kBytes); },
       "Orvane TAM CA1", true},
      {"session key", 1, [] { return km_save_session_key(kBytes, sizeof kBytes); }, "tee_session_key", false},
      {"nonce", 0, [] { return km_save_nonce(kBytes, 9); }, "nonce", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ec_set_env(c.env);
    ASSERT_EQ(c.save(), 0);
    EXPECT_EQ(in_persist(c.name), c.persist);
    EXPECT_EQ(in_data(c.name), !c.persist);
    // The root is the data root again afterwards.
    ASSERT_EQ(put_plain("after", "x"), 0);
    EXPECT_TRUE(in_data("after"));
    EXPECT_FALSE(in_persist("after"));
  }
  ec_set_env(0);
  // The other flag's names were not touched by the flag-0 saves and vice versa.
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(km_load_tee_priv_key(&buf, &len), 0);
  EXPECT_EQ(len, sizeof kBytes);
  tz_free(buf);
  ASSERT_EQ(km_load_nonce(&buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "PEM text\n");
  tz_free(buf);
}

TEST_F(KmTest, LoadsOfMissingOrEmptyFilesLeaveTheOutputsUntouched) {
  touch_raw(FTS_DATA_ROOT, "nonce");  // an empty file
  touch_raw(FTS_PERSIST_ROOT, "tee_crt");
  struct Case {
    const char *what;
    std::function<int(uint8_t **, uint32_t *)> load;
  } cases[] = {
      {"session key (missing)", km_load_session_key},
      {"nonce (empty)", km_load_nonce},
      {"tee crt (empty)", km_load_tee_crt},
      {"tee key (missing)", km_load_tee_priv_key},
      {"root ca (missing)", [](uint8_t **b, uint32_t *l) { return km_load_tam_root_crt("X CA", b, l); }},
      {"km_load_file (missing)", [](uint8_t **b, uint32_t *l) { return km_load_file("none", b, l); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t sentinel = 0;
    uint8_t *buf = &sentinel;
    uint32_t len = 4242;
    tz_clear_log_cache();
    EXPECT_EQ(c.load(&buf, &len), -1);
    EXPECT_EQ(buf, &sentinel);
    EXPECT_EQ(len, 4242u);
    EXPECT_NE(log_cache().find("km_load_file:"), std::string::npos);
    EXPECT_NE(log_cache().find("get file size failed"), std::string::npos);
  }
}

TEST_F(KmTest, LoadGivesTheSizeAndATrailingZero) {
  const std::string content("\x01\x02no NUL at the end", 19);
  ASSERT_EQ(put_plain("blob", content), 0);
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(km_load_file("blob", &buf, &len), 0);
  EXPECT_EQ(len, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), content);
  EXPECT_EQ(buf[len], 0);
  tz_free(buf);
}

TEST_F(KmTest, DamagedFileFailsTheRead) {
  ASSERT_EQ(km_save_session_key(kBytes, sizeof kBytes), 0);
  std::string path = fs_path(std::string(FTS_DATA_ROOT) + "/tee_session_key");
  std::string bad = read_file(path);
  bad[bad.size() - 1] ^= 1;
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bad.data(), 1, bad.size(), f);
  fclose(f);
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  tz_clear_log_cache();
  EXPECT_EQ(km_load_session_key(&buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, sizeof kBytes);  // the size was known before the read failed
  EXPECT_NE(log_cache().find("read file failed"), std::string::npos);
}

TEST_F(KmTest, FailedPersistOperationReturnsToTheDataRoot) {
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(km_load_tee_crt(&buf, &len), -1);
  EXPECT_EQ(km_load_tam_root_crt("missing", &buf, &len), -1);
  EXPECT_NE(km_save_tam_root_crt("a/b", kBytes, sizeof kBytes), 0);
  EXPECT_EQ(km_is_key_exist(), 0);
  ASSERT_EQ(km_save_nonce(kBytes, 9), 0);
  EXPECT_TRUE(in_data("nonce"));
  EXPECT_FALSE(in_persist("nonce"));
}

TEST_F(KmTest, DeviceIdentifierHashesTheStoredLengthMinusOne) {
  struct Case {
    std::string stored;
    const char *sha256_hex;
  } cases[] = {
      // SHA-256("abc"): the stored NUL is left out.
      {std::string("abc\0", 4), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Stored without its NUL, the last character drops out: SHA-256("ab").
      {"abc", "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
  };
  for (uint32_t env : {0u, 1u}) {
    ec_set_env(env);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sha256_hex);
      ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(c.stored.data()),
                                static_cast<uint32_t>(c.stored.size())),
                0);
      uint8_t did[32] = {0};
      ASSERT_EQ(km_get_tee_did(did), 0);
      char hex[65];
      for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", did[i]);
      EXPECT_STREQ(hex, c.sha256_hex);
    }
  }
  ec_set_env(0);
  fts_set_root_path_to_persist();
  ASSERT_EQ(fts_rm("tee_crt"), 0);
  fts_set_root_path_to_data();
  uint8_t did[32];
  tz_clear_log_cache();
  EXPECT_EQ(km_get_tee_did(did), -1);
  EXPECT_NE(log_cache().find("load tee crt failed"), std::string::npos);
}

TEST_F(KmTest, ProvisioningCheckStopsAtTheFirstMissingFile) {
  struct Case {
    uint32_t env;
    std::vector<std::string> present;
    int result;
    const char *logged;      // "  <name> is not exist", or null
    const char *not_logged;  // a later name that must not be looked for
  } cases[] = {
      {0, {}, 0, "  Orvane TAM Prod CA1 is not exist", "tee_priv_key is not exist"},
      {0, {"Orvane TAM Prod CA1"}, 0, "  tee_priv_key is not exist", "tee_crt is not exist"},
      {0, {"Orvane TAM Prod CA1", "tee_priv_key"}, 0, "  tee_crt is not exist", nullptr},
      {0, {"Orvane TAM Prod CA1", "tee_priv_key", "tee_crt"}, 1, nullptr, nullptr},
      {0, {"Orvane TAM CA1", "tee_priv_key", "tee_crt"}, 0, "  Orvane TAM Prod CA1 is not exist", nullptr},
      {1, {"Orvane TAM Prod CA1", "tee_priv_key", "tee_crt"}, 0, "  Orvane TAM CA1 is not exist", nullptr},
      {1, {"Orvane TAM CA1", "test_tee_priv_key"}, 0, "  test_tee_crt is not exist", nullptr},
      {1, {"Orvane TAM CA1", "test_tee_priv_key", "test_tee_crt"}, 1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "complete");
    for (const char *n : {"Orvane TAM CA1", "Orvane TAM Prod CA1", "tee_priv_key", "tee_crt",
                          "test_tee_priv_key", "test_tee_crt"}) {
      std::remove(fs_path(std::string(FTS_PERSIST_ROOT) + "/" + n).c_str());
    }
    // Presence only: empty files count.
    for (const std::string &n : c.present) touch_raw(FTS_PERSIST_ROOT, n);
    ec_set_env(c.env);
    tz_clear_log_cache();
    EXPECT_EQ(km_is_key_exist(), c.result);
    const std::string log = log_cache();
    if (c.logged) {
      EXPECT_NE(log.find("km_is_key_exist:"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("is not exist"), std::string::npos) << log;
    }
    if (c.not_logged) {
      EXPECT_EQ(log.find(c.not_logged), std::string::npos) << log;
    }
    ASSERT_EQ(put_plain("after", "x"), 0);
    EXPECT_TRUE(in_data("after"));
  }
}

TEST_F(KmTest, TeeCaIsNeverKept) {
  uint8_t *buf = nullptr;
  uint32_t len = 5;
  EXPECT_EQ(km_load_tee_ca(&buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 5u);
}

TEST_F(KmTest, SessionKeyRemoval) {
  ASSERT_EQ(km_save_session_key(kBytes, sizeof kBytes), 0);
  EXPECT_EQ(km_delete_session_key(), 0);
  EXPECT_FALSE(in_data("tee_session_key"));
  tz_clear_log_cache();
  EXPECT_EQ(km_delete_session_key(), -1);
  EXPECT_NE(log_cache().find("KM delete tee session key fail, return is 7a00000e"), std::string::npos)
      << log_cache();
}

TEST(KmTokenKey, IsTheBuiltInPublicKeyWithItsNul) {
  EXPECT_EQ(km_get_token_key_len(), 461u);
  const char *key = km_get_token_key();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key, g_token_key);
  EXPECT_EQ(std::strlen(key), 460u);
  EXPECT_EQ(std::string(key, 28), "-----BEGIN PUBLIC KEY-----\r\n");
  // It parses as a public key (the length passed includes the NUL).
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char *>(key), 461), 0);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&pk), 2048u);
  mbedtls_pk_free(&pk);
}

// An RSA key of the given size, generated by OpenSSL and parsed by mbedtls.
bool make_pk(int bits, mbedtls_pk_context *pk) {
  EVP_PKEY *key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) return false;
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return mbedtls_pk_parse_key(pk, reinterpret_cast<const unsigned char *>(pem.c_str()),
                              pem.size() + 1, nullptr, 0) == 0;
}

TEST(KmPem, PrivateAndPublicTextsAndThePublicAik) {
  mbedtls_pk_context *pk = generate_rsa();
  ASSERT_NE(pk, nullptr);
  char *pri = km_get_pem_pri(pk);
  char *pub = km_get_pem_pub(pk);
  ASSERT_NE(pri, nullptr);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(std::string(pri).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(std::string(pub).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  char *aik_pub = km_get_pub_aik(reinterpret_cast<const uint8_t *>(pri),
                                 static_cast<uint32_t>(std::strlen(pri) + 1));
  ASSERT_NE(aik_pub, nullptr);
  EXPECT_STREQ(aik_pub, pub);
  tz_free(aik_pub);
  tz_free(pub);
  tz_free(pri);
  tz_pk_free(pk);

  tz_clear_log_cache();
  const uint8_t junk[] = "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n";
  EXPECT_EQ(km_get_pub_aik(junk, sizeof junk), nullptr);
  EXPECT_EQ(km_get_pub_aik(nullptr, 0), nullptr);
  char *log = tz_dump_log_cache();
  EXPECT_NE(std::string(log).find("km_get_pub_aik:"), std::string::npos);
  EXPECT_NE(std::string(log).find("parse private key failed"), std::string::npos);
  tz_free(log);
}

TEST(KmPem, TextsOfTwoThousandCharactersOrMoreDoNotFit) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_TRUE(make_pk(3072, &pk));  // its PEM text is about 2,450 characters
  EXPECT_EQ(km_get_pem_pri(&pk), nullptr);
  char *pub = km_get_pem_pub(&pk);  // the public text still fits
  ASSERT_NE(pub, nullptr);
  EXPECT_LT(std::strlen(pub), 2000u);
  tz_free(pub);
  mbedtls_pk_free(&pk);
  EXPECT_EQ(km_get_pem_pri(nullptr), nullptr);
}

}  // namespace
