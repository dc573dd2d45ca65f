// TA images as a TAM sends them: an SD created on the device (its SP's AIK
// made there), the image JWE encrypted to that AIK with the JOSE library
// (RSA1_5), the system's own RSA-OAEP-256, or with no algorithm named, and
// the SP certificates that sign images. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/jwe.h>
#include <jose/openssl.h>
}
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "../otrp/test_pki.h"
#include "otrp/otrp.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "ta_image.h"

namespace ta_request {

using pki::Json;

// The public AIK of an SP (as "spaik" gives it), as an OpenSSL key.
inline std::unique_ptr<EVP_PKEY, pki::PkeyFree> sp_aik(const char *spid) {
  Json probe(json_pack("{s:s}", "spid", spid));
  TzPtr<char> pem(otrp_get_teeaik(probe.get()));
  if (!pem) return nullptr;
  BIO *bio = BIO_new_mem_buf(pem.get(), -1);
  EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, pki::PkeyFree>(k);
}

enum class Alg { rsa1_5, oaep256, none };

// The image as a flattened JWE to `to`.
inline json_t *image_jwe(const std::string &image, EVP_PKEY *to, Alg alg = Alg::rsa1_5) {
  Json pub(jose_openssl_jwk_from_EVP_PKEY(nullptr, to));
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
  if (alg == Alg::oaep256) {
    json_object_set_new(pub.get(), "alg", json_string("RSA-OAEP-256"));
    return otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(image.data()), image.size());
  }
  json_object_set_new(pub.get(), "alg", json_string("RSA1_5"));
  json_t *jwe = json_object();
  if (!jose_jwe_enc(nullptr, jwe, nullptr, pub.get(), image.data(), image.size())) {
    json_decref(jwe);
    return nullptr;
  }
  // The library names the algorithm in the recipient header only.
  if (alg == Alg::none) json_object_del(json_object_get(jwe, "header"), "alg");
  return jwe;
}

}  // namespace ta_request
