// Authorisation tokens: a compact JWT turned into the flattened JWS form the
// JOSE library verifies, its claims, and its verification with a given JWK or
// with the built-in token key.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jws.h>
}
#include <cstdint>
#include <string>
#include <string_view>

#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

// Public JWK of the built-in token key, or null (logged).
json_t *token_key_jwk(void) {
  tz_rsa_key *key = tz_rsa_pub_from_pem(reinterpret_cast<const uint8_t *>(km_get_token_key()),
                                        km_get_token_key_len());
  if (!key) {
    TZ_ERR_AS("get_jwk_from_rsa", "get rsa key from pem fail");
    return nullptr;
  }
  json_t *jwk = otrp_jwk_from_tz_rsa(key);
  if (!jwk) TZ_ERR_AS("get_jwk_from_rsa", "jwk from rsa failed");
  otrp_tz_rsa_wipe_free(key);
  return jwk;
}

}  // namespace

json_t *jwt_decode(const char *token) {
  if (!token) return nullptr;
  JsonPtr out(json_object());
  if (!out) return nullptr;
  static const char *const kMembers[] = {"protected", "payload", "signature"};
  size_t next = 0;
  std::string_view rest(token);
  while (!rest.empty() && next < 3) {
    const size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (segment.empty()) continue;  // two dots in a row, or a leading dot
    json_t *value = json_stringn(segment.data(), segment.size());
    if (!value || json_object_set_new(out.get(), kMembers[next], value) != 0) return nullptr;
    ++next;
  }
  return out.release();
}

json_t *jwt_decode_payload(json_t *token) {
  json_t *payload = json_object_get(token, "payload");
  if (!payload) {
    TZ_ERR("get payload object fail");
    return nullptr;
  }
  const size_t len = jose_b64_dec(payload, nullptr, 0);
  if (len == 0 || len == SIZE_MAX) return nullptr;
  TzPtr<char> text(static_cast<char *>(tz_calloc(1, len + 1)));
  if (!text) return nullptr;
  if (jose_b64_dec(payload, text.get(), len) != len) return nullptr;
  return tz_json_loads(text.get(), 0);
}

bool jwt_verify(json_t *token, json_t *jwk) {
  if (!token || !jwk) return false;
  return jose_jws_ver(nullptr, token, nullptr, jwk, false);
}

bool at_verify(json_t *token, json_t *jwk) {
  JsonPtr own;
  if (!jwk) {
    own.reset(token_key_jwk());
    jwk = own.get();
  }
  return jwt_verify(token, jwk);
}
