// Fuzz target: the "x5c" chain check of a request's signer against the TAM
// root CA the device holds. The input is split at every two-byte mark 00 FF
// into the chain's elements; input byte 0 chooses whether each element is
// base64url-encoded first (as a TAM sends a certificate) or used as the
// element's text as it stands.
#include <cstring>
#include <string>

extern "C" {
#include <jose/b64.h>
}

#include "fuzz_world.h"
#include "otrp/otrp.h"
#include "platform/dev.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool encode = (data[0] & 1) == 0;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  json_t *chain = json_array();
  size_t start = 0;
  while (true) {
    size_t at = rest.find(std::string("\x00\xff", 2), start);
    std::string piece = rest.substr(start, at == std::string::npos ? std::string::npos : at - start);
    json_array_append_new(chain, encode ? jose_b64_enc(piece.data(), piece.size())
                                        : json_stringn(piece.data(), piece.size()));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  json_t *request = json_pack("{s:{s:o}}", "header", "x5c", chain);
  otrp_verify_tam_crt_chain(request);
  otrp_jwk_release(otrp_get_signer_jwk(json_object_get(request, "header")));
  json_decref(request);
  otrp_set_tamid(nullptr);
  ec_set_env(0);
  fuzz::check_heap();
  return 0;
}
