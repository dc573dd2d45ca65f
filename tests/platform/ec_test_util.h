// Test helpers for P-256 signatures: signing a digest with a fixture key
// (r || s, 64 bytes), checking a fixture key against a built-in public key,
// and verifying r || s over data with a PEM public key.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

inline std::string fixture_key_path(const char *file) {
  return std::string(QUORLAN_SOURCE_DIR) + "/tests/fixtures/keys/" + file;
}

inline EVP_PKEY *load_private_pem(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// X || Y of a P-256 key, big-endian.
inline std::vector<uint8_t> p256_xy(EVP_PKEY *k) {
  uint8_t pt[65];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n) != 1 || n != 65) return {};
  return std::vector<uint8_t>(pt + 1, pt + 65);
}

// ECDSA over a 32-byte digest: 64 bytes r || s.
inline std::vector<uint8_t> sign_digest(EVP_PKEY *k, const uint8_t digest[32]) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
  std::vector<uint8_t> out;
  size_t len = 0;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest, 32) == 1) {
    std::vector<uint8_t> der(len);
    if (EVP_PKEY_sign(ctx, der.data(), &len, digest, 32) == 1) {
      const uint8_t *p = der.data();
      ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
      if (sig) {
        out.resize(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
        ECDSA_SIG_free(sig);
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline std::vector<uint8_t> sign_data(EVP_PKEY *k, const std::string &data) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t *>(data.data()), data.size(), d);
  return sign_digest(k, d);
}

// True when r || s is a valid signature over SHA-256(data) by the PEM public key.
inline bool verify_with_pem(const std::string &pem, const std::string &data, const std::vector<uint8_t> &rs) {
  if (rs.size() != 64) return false;
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *k = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k) return false;
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const uint8_t *>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return ok;
}
