// Factory provisioning requests for the tests: the root signature of the
// provisioning side (ECDSA P-256 with the test half of the production
// root-verification key) and a key insert carrying a TAM root CA, a TEE key
// and a TEE certificate encrypted to a session key. Built with OpenSSL and the
// JOSE library, independent of the code under test. Header-only.
#pragma once
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "../otrp/test_pki.h"
#include "device_fixture.h"
#include "otrp_test_util.h"

namespace provisioning_test {

// r || s (base64url) of an ECDSA P-256 signature over SHA-256(text) with the
// test half of the production root-verification key ("" when it fails).
inline std::string root_signature(const std::string &text) {
  std::string pem = read_file(std::string(QUORLAN_SOURCE_DIR) +
                              "/tests/fixtures/keys/root_verify_prod_DEV_TEST_ONLY.key.pem");
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return "";
  std::string sig = pki::p256_signature(key, text);
  EVP_PKEY_free(key);
  return sig;
}

// The value of an "InsertTEEKeyRequest": the content (RSA1_5 JWE to the
// session key) holds the root CA, the TEE key and the TEE certificate; the
// payload carries "rid" "r-1" and "tid" "t-1" and is root-signed.
inline pki::Json insert_request(EVP_PKEY *session, const pki::Cert &root, const pki::Cert &tee) {
  pki::Json content(json_pack("{s:s,s:s,s:s}", "tamrootcrt", root.pem.c_str(), "teeprivatekey",
                              pki::private_pem(tee.key).c_str(), "teecrt", tee.pem.c_str()));
  json_t *jwe = otrp_test::jwe_to(content.get(), session);
  if (!jwe) return pki::Json();
  pki::Json payload(json_pack("{s:s,s:s,s:o}", "rid", "r-1", "tid", "t-1", "content", jwe));
  pki::Json encoded(jose_b64_enc_dump(payload.get()));
  std::string b64 = json_string_value(encoded.get());
  return pki::Json(json_pack("{s:s,s:s}", "payload", b64.c_str(), "signature", root_signature(b64).c_str()));
}

}  // namespace provisioning_test
