// The cryptography one TA install of 1 MiB cannot do without, each piece
// through the platform wrappers: unwrapping the image's content key with the
// SP's RSA-2048 key, AES-128-CBC decryption with its HMAC-SHA-256 over the
// image, the SHA-256 of the signed region, one RSA-2048 signature check, the
// file store's encryption and integrity tag of the stored binary, and the
// RSA-2048 signature of the response. bench/ta_install.py adds them up and
// sets the measured install beside that sum.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "qsee/qsee_fs.h"

namespace {

constexpr uint32_t kImage = 1u << 20;

// One RSA-2048 key for every benchmark of this file.
struct RsaKey {
  mbedtls_pk_context *pk = generate_rsa();
  tz_rsa_key *key = pk ? tz_rsa_from_mbedtls(pk) : nullptr;
  ~RsaKey() {
    tz_rsa_key_free(key);
    tz_pk_free(pk);
  }
};

tz_rsa_key *rsa_key() {
  static RsaKey k;
  return k.key;
}

void BM_TaCryptoRsaUnwrap(benchmark::State &state) {
  tz_rsa_key *key = rsa_key();
  if (!key) return state.SkipWithError("no RSA key");
  uint8_t cek[32], wrapped[256], back[256];
  std::memset(cek, 7, sizeof cek);
  qsee_rsa_oaep_params params{};
  params.hashidx = TZ_RSA_HASH_SHA256;
  uint32_t wl = sizeof wrapped;
  if (tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &params, cek, sizeof cek, wrapped, &wl) != 0)
    return state.SkipWithError("OAEP wrap failed");
  for (auto _ : state) {
    uint32_t bl = sizeof back;
    if (tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &params, wrapped, wl, back, &bl) != 0 || bl != 32)
      state.SkipWithError("OAEP unwrap failed");
  }
}
BENCHMARK(BM_TaCryptoRsaUnwrap)->Unit(benchmark::kMicrosecond);

// A128CBC-HS256 of the image: HMAC-SHA-256 over IV and ciphertext, then
// AES-128-CBC decryption with padding removal.
void BM_TaCryptoAesCbcHmac(benchmark::State &state) {
  std::vector<uint8_t> plain(kImage, 0x5a), cipher(kImage + 16), out(kImage + 16);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t mac_key[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t iv[16] = {0};
  tz_cipher_ctx *enc = nullptr;
  uint32_t n1 = static_cast<uint32_t>(cipher.size()), n2 = 0;
  if (tz_cipher_init(TZ_CIPHER_AES128, &enc) != 0 || tz_cipher_set_key(enc, key, 16) != 0 ||
      tz_cipher_set_iv(enc, iv, 16) != 0 || tz_cipher_set_mode(enc, 0) != 0 ||
      tz_cipher_set_dir(enc, 0) != 0 ||
      tz_cipher_update(enc, plain.data(), kImage, cipher.data(), &n1) != 0) {
    tz_cipher_free(enc);
    return state.SkipWithError("encryption failed");
  }
  n2 = static_cast<uint32_t>(cipher.size()) - n1;
  if (tz_cipher_finish(enc, cipher.data() + n1, &n2) != 0) {
    tz_cipher_free(enc);
    return state.SkipWithError("encryption failed");
  }
  tz_cipher_free(enc);
  const uint32_t clen = n1 + n2;
  for (auto _ : state) {
    tz_hmac_ctx *mac = nullptr;
    uint8_t tag[32];
    if (tz_hmac_init(TZ_HMAC_SHA256, &mac) != 0 || tz_hmac_set_key(mac, mac_key, 16) != 0 ||
        tz_hmac_update(mac, iv, 16) != 0 || tz_hmac_update(mac, cipher.data(), clen) != 0 ||
        tz_hmac_finish(mac, tag, sizeof tag) != 0)
      state.SkipWithError("HMAC failed");
    tz_hmac_free(mac);
    tz_cipher_ctx *dec = nullptr;
    uint32_t o1 = static_cast<uint32_t>(out.size()), o2 = 0;
    if (tz_cipher_init(TZ_CIPHER_AES128, &dec) != 0 || tz_cipher_set_key(dec, key, 16) != 0 ||
        tz_cipher_set_iv(dec, iv, 16) != 0 || tz_cipher_set_mode(dec, 0) != 0 ||
        tz_cipher_set_dir(dec, 1) != 0 || tz_cipher_update(dec, cipher.data(), clen, out.data(), &o1) != 0)
      state.SkipWithError("decryption failed");
    o2 = static_cast<uint32_t>(out.size()) - o1;
    if (tz_cipher_finish(dec, out.data() + o1, &o2) != 0 || o1 + o2 != kImage)
      state.SkipWithError("decryption failed");
    tz_cipher_free(dec);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kImage));
}
BENCHMARK(BM_TaCryptoAesCbcHmac)->Unit(benchmark::kMicrosecond);

void BM_TaCryptoSha256(benchmark::State &state) {
  std::vector<uint8_t> data(kImage, 0x33);
  uint8_t digest[32];
  for (auto _ : state) {
    uint32_t len = sizeof digest;
    if (tz_hash_256(data.data(), kImage, digest, &len) != 0) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kImage));
}
BENCHMARK(BM_TaCryptoSha256)->Unit(benchmark::kMicrosecond);

void BM_TaCryptoRsaVerify(benchmark::State &state) {
  tz_rsa_key *key = rsa_key();
  if (!key) return state.SkipWithError("no RSA key");
  uint8_t digest[32], sig[256];
  std::memset(digest, 0x42, sizeof digest);
  uint32_t sl = sizeof sig;
  if (tz_rsa_sign_hash(key, TZ_RSA_PAD_PKCS1_SIGN, TZ_RSA_HASH_SHA256, digest, 32, sig, &sl) != 0)
    return state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (tz_rsa_verify_signature(key, TZ_RSA_PAD_PKCS1_SIGN, TZ_RSA_HASH_SHA256, digest, 32, sig,
                                sl) != 0)
      state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_TaCryptoRsaVerify)->Unit(benchmark::kMicrosecond);

// The file store's protection of the stored binary: encryption in place and
// the integrity tag over IV and ciphertext.
void BM_TaCryptoStoreProtect(benchmark::State &state) {
  std::vector<uint8_t> data(kImage + 16, 0x11);
  uint8_t tag[32];
  for (auto _ : state) {
    if (qsee_fts_encrypt(data.data() + 16, kImage, data.data()) != 0 ||
        qsee_fts_integrity_protect(data.data(), kImage + 16, tag) != 0)
      state.SkipWithError("store protection failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kImage));
}
BENCHMARK(BM_TaCryptoStoreProtect)->Unit(benchmark::kMicrosecond);

void BM_TaCryptoRsaSign(benchmark::State &state) {
  tz_rsa_key *key = rsa_key();
  if (!key) return state.SkipWithError("no RSA key");
  uint8_t digest[32], sig[256];
  std::memset(digest, 0x24, sizeof digest);
  for (auto _ : state) {
    uint32_t sl = sizeof sig;
    if (tz_rsa_sign_hash(key, TZ_RSA_PAD_PKCS1_SIGN, TZ_RSA_HASH_SHA256, digest, 32, sig, &sl) != 0)
      state.SkipWithError("sign failed");
  }
}
BENCHMARK(BM_TaCryptoRsaSign)->Unit(benchmark::kMicrosecond);

}  // namespace
