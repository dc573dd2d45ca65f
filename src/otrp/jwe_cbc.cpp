// Content decryption of A128CBC-HS256 JWEs through the platform's AES and
// HMAC, for the TA image: the JOSE library feeds its cipher one byte per
// call and decodes base64url at about 30 ns a character, which made a 1 MiB
// image cost tens of milliseconds more than the cryptography it needs.
//
// Only the plain form is taken here: a flattened JWE with no "aad",
// "unprotected", "header" or "recipients" member, a protected header of
// "enc" A128CBC-HS256 and at most an "alg" text, and the content key as the
// system's own unwrap gives it ({"kty": "oct", "k"}). For those the library
// computes exactly this: the tag is the first half of HMAC-SHA-256 under the
// first 16 key bytes over the protected text, the IV, the ciphertext and the
// protected text's length in bits (64-bit big-endian); the plaintext is the
// AES-128-CBC decryption under the last 16 key bytes with PKCS#7 padding.
// Anything else, and any failure here, is left to the library, which then
// gives its own result.
#include <jansson.h>

#include <cstring>
#include <string_view>

#include "otrp/otrp.h"
#include "platform/b64.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_mem.h"

namespace {

constexpr size_t kChunkText = 4 * 8192;  // base64url characters decoded at a time
constexpr size_t kChunk = kChunkText / 4 * 3;

bool is_text(const json_t *v, std::string_view want) {
  const char *s = json_string_value(v);
  return s && want == s;
}

// The JWE and its key have the plain form described above.
bool plain_form(const json_t *jwe, const json_t *cek) {
  if (!json_is_object(jwe) || !json_is_object(cek) || json_object_size(cek) != 2) return false;
  if (!is_text(json_object_get(cek, "kty"), "oct") || !json_is_string(json_object_get(cek, "k"))) return false;
  for (const char *absent : {"aad", "unprotected", "recipients"}) {
    if (json_object_get(jwe, absent)) return false;
  }
  // A per-recipient header, as this system's own JWEs carry it, of the
  // key-management "alg" alone.
  const json_t *rcp = json_object_get(jwe, "header");
  if (rcp && (!json_is_object(rcp) || json_object_size(rcp) != 1 || !json_is_string(json_object_get(rcp, "alg"))))
    return false;
  for (const char *text : {"protected", "iv", "tag", "ciphertext"}) {
    if (!json_is_string(json_object_get(jwe, text))) return false;
  }
  const json_t *prot = json_object_get(jwe, "protected");
  uint8_t raw[256];
  const size_t n = tz_b64_dec(prot, raw, sizeof raw);
  if (n == SIZE_MAX || tz_b64_dec(prot, nullptr, 0) > sizeof raw) return false;
  JsonPtr hdr(json_loadb(reinterpret_cast<const char *>(raw), n, 0, nullptr));
  if (!json_is_object(hdr.get()) || !is_text(json_object_get(hdr.get(), "enc"), "A128CBC-HS256")) return false;
  // "alg" in one of the two headers at most.
  const json_t *alg = json_object_get(hdr.get(), "alg");
  if (alg && (rcp || !json_is_string(alg))) return false;
  return json_object_size(hdr.get()) == (alg ? 2u : 1u);
}

// A fixed-length base64url member into `out`.
bool fixed(const json_t *jwe, const char *name, uint8_t *out, size_t len) {
  const json_t *v = json_object_get(jwe, name);
  return tz_b64_dec(v, nullptr, 0) == len && tz_b64_dec(v, out, len) == len;
}

// Equal without an early exit.
bool same(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

struct Contexts {
  tz_hmac_ctx *mac = nullptr;
  tz_cipher_ctx *aes = nullptr;
  ~Contexts() {
    if (mac) tz_hmac_free(mac);
    if (aes) tz_cipher_free(aes);
  }
};

bool decrypt(const json_t *jwe, const json_t *cek, uint8_t *out, size_t cap, size_t *out_len) {
  uint8_t key[32], iv[16], tag[16];
  auto wipe = on_scope_exit([&key] { secure_zero(key, sizeof key); });
  if (!fixed(cek, "k", key, sizeof key) || !fixed(jwe, "iv", iv, sizeof iv) || !fixed(jwe, "tag", tag, sizeof tag))
    return false;
  const json_t *prot = json_object_get(jwe, "protected");
  const json_t *ct = json_object_get(jwe, "ciphertext");
  const char *text = json_string_value(ct);
  const size_t text_len = json_string_length(ct);
  const size_t ct_len = tz_b64_dec(ct, nullptr, 0);
  if (ct_len == SIZE_MAX || ct_len > cap || ct_len % 16 != 0 || ct_len == 0 || ct_len >= UINT32_MAX) return false;

  Contexts c;
  if (tz_hmac_init_quiet(TZ_HMAC_SHA256, &c.mac) != 0 || tz_hmac_set_key(c.mac, key, 16) != 0) return false;
  if (tz_cipher_init_quiet(TZ_CIPHER_AES128, &c.aes) != 0 || tz_cipher_set_key(c.aes, key + 16, 16) != 0 ||
      tz_cipher_set_iv(c.aes, iv, 16) != 0 || tz_cipher_set_mode(c.aes, 0) != 0 || tz_cipher_set_dir(c.aes, 1) != 0)
    return false;
  const size_t aad_len = json_string_length(prot);
  if (tz_hmac_update(c.mac, reinterpret_cast<const uint8_t *>(json_string_value(prot)),
                     static_cast<uint32_t>(aad_len)) != 0 ||
      tz_hmac_update(c.mac, iv, sizeof iv) != 0)
    return false;

  TzPtr<uint8_t> chunk(static_cast<uint8_t *>(tz_malloc(kChunk)));
  if (!chunk) return false;
  auto wipe_chunk = on_scope_exit([&chunk] { secure_zero(chunk.get(), kChunk); });
  size_t produced = 0;
  for (size_t at = 0; at < text_len; at += kChunkText) {
    const size_t piece = text_len - at < kChunkText ? text_len - at : kChunkText;
    const size_t n = tz_b64_dec_buf(text + at, piece, chunk.get(), kChunk);
    if (n == SIZE_MAX) return false;
    uint32_t got = static_cast<uint32_t>(cap - produced);
    if (tz_hmac_update(c.mac, chunk.get(), static_cast<uint32_t>(n)) != 0 ||
        tz_cipher_dec_update(c.aes, chunk.get(), static_cast<uint32_t>(n), out + produced, &got) != 0)
      return false;
    produced += got;
  }
  uint8_t al[8];
  const uint64_t bits = static_cast<uint64_t>(aad_len) * 8;
  for (int i = 0; i < 8; ++i) al[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  uint8_t mac[32];
  if (tz_hmac_update(c.mac, al, sizeof al) != 0 || tz_hmac_finish(c.mac, mac, sizeof mac) != 0 ||
      !same(mac, tag, sizeof tag))
    return false;
  uint8_t last[16];
  uint32_t last_len = sizeof last;
  if (tz_cipher_dec_finish_quiet(c.aes, last, &last_len) != 0 || last_len > cap - produced) return false;
  std::memcpy(out + produced, last, last_len);
  secure_zero(last, sizeof last);
  *out_len = produced + last_len;
  return true;
}

}  // namespace

bool otrp_jwe_dec_a128cbc_hs256(const json_t *jwe, const json_t *cek, uint8_t *out, size_t cap,
                                size_t *out_len) {
  if (!out || !out_len) return false;
  if (plain_form(jwe, cek) && decrypt(jwe, cek, out, cap, out_len)) return true;
  secure_zero(out, cap);
  return false;
}
