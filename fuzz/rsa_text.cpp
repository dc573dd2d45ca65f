// Fuzz target: the RSA key text conversions. Input byte 0 chooses the
// conversion, the rest is its text: private key PEM or DER, public key PEM
// or DER, certificate, the same through the JWK builders, and a JWK's JSON
// text to the platform key record and back (the modulus and exponent must
// come back unchanged).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <jose/b64.h>
}

#include "fuzz_world.h"
#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/tz_crypto.h"

namespace {

// The member's integer: its base64url bytes without leading zeros.
std::string integer_of(json_t *jwk, const char *name) {
  json_t *v = json_object_get(jwk, name);
  size_t len = v ? jose_b64_dec(v, nullptr, 0) : SIZE_MAX;
  if (len == SIZE_MAX) return "?";
  std::string bytes(len, '\0');
  jose_b64_dec(v, &bytes[0], len);
  size_t first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? "" : bytes.substr(first);
}

bool same_member(json_t *a, json_t *b, const char *name) { return integer_of(a, name) == integer_of(b, name); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The text as callers hand it over: with its terminating NUL counted, or
  // (bit 3) as bare bytes.
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const bool bare = (data[0] & 8) != 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text.c_str());
  const uint32_t len = static_cast<uint32_t>(text.size() + (bare ? 0 : 1));
  switch (data[0] & 7) {
    case 0: tz_rsa_key_free(tz_rsa_from_pem(p, len)); break;
    case 1: tz_rsa_key_free(tz_rsa_pub_from_pem(p, len)); break;
    case 2: tz_rsa_key_free(tz_rsa_from_crt(p, len)); break;
    case 3: otrp_jwk_release(get_jwk_from_rsa(text.c_str(), len)); break;
    case 4: otrp_jwk_release(otrp_get_jwk_from_crt(p, len)); break;
    default: {
      json_t *jwk = json_loadb(text.data(), text.size(), 0, nullptr);
      if (!jwk) break;
      const bool want_private = (data[0] & 7) == 6;
      tz_rsa_key *key = otrp_tz_rsa_from_jwk(jwk, want_private);
      if (key) {
        json_t *back = otrp_jwk_from_tz_rsa(key);
        if (back && (!same_member(jwk, back, "n") || !same_member(jwk, back, "e"))) {
          std::fprintf(stderr, "a JWK's modulus or exponent changed on the way through the key record\n");
          std::abort();
        }
        otrp_jwk_release(back);
        otrp_tz_rsa_wipe_free(key);
      }
      otrp_jwk_release(jwk);
    }
  }
  fuzz::check_heap();
  return 0;
}
