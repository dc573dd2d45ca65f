// TA operations: install, update and delete a TA for a TAM. The TA image
// arrives as a JWE encrypted to its SP's attestation identity key, inside the
// signed request (standard mode) or beside it with its digest signed
// (nested mode); once decrypted it must carry the signature of one of the
// SD's SP certificates before it is stored as the TA's binary file.
//
// Memory: the image is the largest thing the TA ever holds. It is decrypted
// once, straight into a buffer of the ciphertext's size taken from the
// current allocator (the buffer heap when the command brought one), the JWE
// it came from is dropped at once, and the buffer is cleared and released on
// every path. Storing it takes one more copy (the store's encrypted record).
// What limits the size in practice is the JSON parse of the request, whose
// largest string (the payload in standard mode, the image's ciphertext in
// nested mode) needs about twice its length at once.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/io.h>
#include <jose/jwe.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp_codes.h"
#include "otrp/otrp.h"
#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/ta_bin.h"

namespace {

const char *text_of(json_t *obj, const char *name) { return json_string_value(json_object_get(obj, name)); }

// A decrypted TA image, cleared and released (with the allocator that made
// it) when it goes.
class TaImage {
 public:
  TaImage() = default;
  TaImage(const TaImage &) = delete;
  TaImage &operator=(const TaImage &) = delete;
  ~TaImage() { reset(); }
  // From the current allocator (the buffer heap when the command brought
  // one), else from the platform heap.
  bool allocate(size_t cap) {
    reset();
    p_ = static_cast<uint8_t *>(mem_malloc(cap));
    platform_ = false;
    if (!p_ && mem_get_alloc_mode() == 1) {
      p_ = static_cast<uint8_t *>(tz_malloc(cap));
      platform_ = true;
    }
    cap_ = p_ ? cap : 0;
    return p_ != nullptr;
  }
  void reset() {
    if (p_) {
      secure_zero(p_, cap_);
      if (platform_)
        tz_free(p_);
      else
        mem_free(p_);
    }
    p_ = nullptr;
    cap_ = len_ = 0;
  }
  uint8_t *data() const { return p_; }
  size_t capacity() const { return cap_; }
  uint32_t size() const { return static_cast<uint32_t>(len_); }
  void set_size(size_t n) { len_ = n; }

 private:
  uint8_t *p_ = nullptr;
  bool platform_ = false;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// The decryption key for the image: the SP's private AIK as a JWK marked
// for the JWE's algorithm. The AIK text is cleared as soon as the JWK is made.
json_t *aik_jwek(json_t *content, const char *alg) {
  const char *spid = text_of(content, "spid");
  const char *tsmid = text_of(content, "tsmid");
  if (!spid || !tsmid) return nullptr;
  SecretBuf aik;
  if (dm_get_pri_aik(aik.out(), aik.out_len(), spid, tsmid) != 0 || !aik.get()) return nullptr;
  JwkPtr jwk(get_jwk_from_rsa(reinterpret_cast<const char *>(aik.get()), aik.size()));
  aik.reset();
  if (!jwk) return nullptr;
  return otrp_copy_to_jwk(jwk.get(), alg);
}

// Decrypts the JWE's content into `image`. The buffer is sized from the
// ciphertext (the plaintext is never longer) before anything is decrypted.
bool decrypt_into(json_t *jwe, json_t *cek, TaImage *image) {
  json_t *ct = json_object_get(jwe, "ciphertext");
  const char *ct_text = json_string_value(ct);
  const size_t cap = ct_text ? jose_b64_dec(ct, nullptr, 0) : SIZE_MAX;
  if (cap == SIZE_MAX || cap >= UINT32_MAX) return false;
  if (!image->allocate(cap ? cap : 1)) {
    TZ_ERR_AS("decrypt_ta_bin", "no memory for a ta bin of %zu bytes", cap);
    return false;
  }
  size_t len = 0;
  if (otrp_jwe_dec_a128cbc_hs256(jwe, cek, image->data(), image->capacity(), &len)) {
    image->set_size(len);
    return true;
  }
  len = image->capacity();
  jose_io_auto_t *sink = jose_io_buffer(nullptr, image->data(), &len);
  jose_io_auto_t *dec = sink ? jose_jwe_dec_cek_io(nullptr, jwe, cek, sink) : nullptr;
  jose_io_auto_t *b64 = dec ? jose_b64_dec_io(dec) : nullptr;
  if (!b64 || !b64->feed(b64, ct_text, json_string_length(ct)) || !b64->done(b64)) {
    image->reset();
    return false;
  }
  image->set_size(len);
  return true;
}

// The TA image of an "encrypted_ta_bin" JWE, decrypted with the SP's AIK.
int decrypt_ta_bin(json_t *jwe, json_t *content, TaImage *image) {
  const char *alg = otrp_get_alg_from_jwe(jwe);
  JwkPtr key(aik_jwek(content, alg));
  if (!key) {
    TZ_ERR_AS("decrypt_ta_bin", "get jwek form aik fail");
    return -1;
  }
  JwkPtr cek(otrp_jwe_unwrap_cek(jwe, key.get()));
  key.reset();
  if (!cek || !decrypt_into(jwe, cek.get(), image)) {
    TZ_ERR_AS("otrp_decrypt_bin", "decrypt content fail");
    TZ_ERR_AS("decrypt_ta_bin", "Decrypt ta fail");
    return -1;
  }
  return 0;
}

// 0 when one of the SD's SP certificates, tried in list order, verifies the
// image's signature.
int verify_ta_bin(const TaImage &image, json_t *content) {
  const char *sdid = text_of(content, "sdid");
  const char *spid = text_of(content, "spid");
  spcert_record *cert = sdid && spid ? dm_get_spcert(sdid, spid, otrp_get_tamid()) : nullptr;
  for (; cert; cert = cert->next) {
    const uint32_t size = fts_get_file_size(cert->name);
    if (size == 0) continue;
    TzPtr<uint8_t> crt(static_cast<uint8_t *>(tz_malloc(size)));
    if (!crt) {
      TZ_ERR_AS("verify_ta_bin", "malloc fail");
      return -1;
    }
    uint32_t got = size;
    if (fts_read_file(cert->name, crt.get(), &got) != 0) continue;
    if (verify_ta(image.data(), image.size(), crt.get(), got) == 0) return 0;
  }
  return -1;
}

// Stores the image as the TA's binary file and records the TA (with the
// version sent) in its SD. 0, 7 for missing members, 5 when storing fails.
int install_ta(const TaImage &image, json_t *content) {
  const char *taid = text_of(content, "taid");
  const char *sdid = text_of(content, "sdid");
  const char *spid = text_of(content, "spid");
  const char *tsmid = text_of(content, "tsmid");
  if (!image.data() || !taid || !sdid || !spid || !tsmid) return ERR_REQUEST_INVALID;
  json_t *taver = json_object_get(content, "taver");
  const int32_t version = json_is_integer(taver) ? static_cast<int32_t>(json_integer_value(taver)) : 0;
  if (dm_install_ta(image.data(), image.size(), taid, version, sdid, spid, tsmid) != 0) {
    TZ_ERR_AS("install_ta", "install fail");
    return ERR_GENERAL_ERROR;
  }
  return OTRP_SUCCESS;
}

// True when the decoded "ta_hash" says that no digest is given: zero bytes
// only, at most 32 of them.
bool no_digest_given(const uint8_t *hash, uint32_t len) {
  if (len > 32) return false;
  for (uint32_t i = 0; i < len; ++i) {
    if (hash[i] != 0) return false;
  }
  return true;
}

// The nested mode's digest check of "ta_info". 0 when it passes.
int verify_ta_hash(const TaImage &image, json_t *content) {
  json_t *info = json_object_get(content, "ta_info");
  if (!info) return -1;
  uint8_t *raw = nullptr;
  uint32_t len = 0;
  if (otrp_get_object_value(info, "ta_hash", &raw, &len, 1) != 0) return -1;
  TzPtr<uint8_t> hash(raw);
  if (no_digest_given(hash.get(), len)) return 0;
  const char *alg = text_of(info, "alg");
  if (!alg) return -1;
  if (std::strncmp(alg, "BASE64_OVER_SHA256", 18) != 0) {
    TZ_ERR_AS("otrp_verify_ta_hash", "hash alg %s is not supported", alg);
    return -1;
  }
  if (len != 32 || verify_hash(image.data(), image.size(), hash.get(), 32) != 0) {
    TZ_ERR_AS("otrp_verify_ta_hash", "verify ta hash fail");
    return -1;
  }
  return 0;
}

// The steps both modes end with: the image's signature by one of the SD's SP
// certificates, then the store.
int verify_and_install(const TaImage &image, json_t *content, const char *printed) {
  if (verify_ta_bin(image, content) != 0) {
    TZ_ERR_AS(printed, "verify ta bin fail");
    return ERR_REQUEST_INVALID;
  }
  if (install_ta(image, content) != 0) {
    TZ_ERR_AS(printed, "install ta fail");
    return ERR_GENERAL_ERROR;
  }
  return OTRP_SUCCESS;
}

int standard_install(json_t *tbs, json_t *content, const char *printed) {
  json_t *jwe = json_object_get(tbs, "encrypted_ta_bin");
  if (!jwe) TZ_ERR_AS("decrypt_ta_bin_from_tbs", "encrypt ta bin is NULL");
  TaImage image;
  if (!jwe || decrypt_ta_bin(jwe, content, &image) != 0) {
    TZ_ERR_AS(printed, "encrypt ta bin fail");
    return ERR_REQUEST_INVALID;
  }
  // The encrypted copy is of no further use; its memory goes before the image
  // is stored.
  json_object_del(tbs, "encrypted_ta_bin");
  return verify_and_install(image, content, printed);
}

int nested_install(json_t *request, json_t *content) {
  const char *printed = "otrp_install_ta_v2";
  json_t *jwe = json_object_get(request, "encrypted_ta_bin");
  if (!jwe) return ERR_GENERAL_ERROR;
  TaImage image;
  if (decrypt_ta_bin(jwe, content, &image) != 0) {
    TZ_ERR_AS(printed, "decrypt ta bin fail");
    return ERR_REQUEST_INVALID;
  }
  json_object_del(request, "encrypted_ta_bin");
  if (verify_ta_hash(image, content) != 0) {
    TZ_ERR_AS(printed, "verify ta hash fail");
    return ERR_REQUEST_INVALID;
  }
  return verify_and_install(image, content, printed);
}

}  // namespace

int otrp_get_ta_bin_mode(json_t *request) {
  const char *mode = text_of(json_object_get(request, "ext_info"), "ta_bin_mode");
  if (!mode) return 2;
  if (std::strncmp(mode, "STANDARD", 8) == 0) return 0;
  if (std::strncmp(mode, "NESTED", 6) == 0) return 1;
  return 2;
}

int otrp_install_ta(json_t *tbs, json_t *content) { return standard_install(tbs, content, "otrp_install_ta"); }

int otrp_update_ta(json_t *tbs, json_t *content) {
  if (!json_object_get(tbs, "encrypted_ta_bin")) return ERR_REQUEST_INVALID;
  return standard_install(tbs, content, "otrp_update_ta");
}

int otrp_install_ta_v2(json_t *request, json_t *content) { return nested_install(request, content); }

int otrp_update_ta_v2(json_t *request, json_t *content) { return nested_install(request, content); }

int otrp_delete_ta(json_t *content) {
  if (!content) return -1;
  const char *taid = text_of(content, "taid");
  const char *sdid = text_of(content, "sdid");
  const char *spid = text_of(content, "spid");
  const char *tsmid = text_of(content, "tsmid");
  if (!taid || !sdid || !spid || !tsmid) return -1;
  return dm_delete_ta(taid, sdid, spid, tsmid);
}
