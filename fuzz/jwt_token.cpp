// Fuzz target: the compact JWT decoder of authorisation tokens. The input is
// the token text: decoded into its segments and claims, then checked with
// the built-in token key and with the world's TAM key.
#include <string>

#include "fuzz_world.h"
#include "otrp/otrp.h"

extern "C" {
#include <jose/openssl.h>
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  json_t *token = jwt_decode(text.c_str());
  if (token) {
    json_decref(jwt_decode_payload(token));
    at_verify(token, nullptr);
    static json_t *tam = [] {
      json_t *jwk = jose_openssl_jwk_from_EVP_PKEY(nullptr, fuzz::world_key("tam"));
      for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(jwk, m);
      return jwk;
    }();
    jwt_verify(token, tam);
    json_decref(token);
  }
  fuzz::check_heap();
  return 0;
}
