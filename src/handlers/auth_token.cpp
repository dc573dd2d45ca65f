// The token message: is an authorisation token signed with the built-in
// token key and meant for this device? The answer carries the token's claims;
// its members keep their order ("status" first).
#include <jansson.h>

#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"

namespace {

const char kName[] = "VerifyAuthTokenRequest";

// The passing answer's text (libc), or null with the code of the failure.
char *check_token(json_t *msg, int32_t *code) {
  *code = ERR_GENERAL_ERROR;
  const char *token = json_string_value(json_object_get(msg, "token"));
  if (!token) {
    TZ_ERR_AS(kName, "get get token fail");
    return nullptr;
  }
  JsonPtr decoded(jwt_decode(token));
  if (!decoded) {
    TZ_ERR_AS(kName, "decode token fail");
    return nullptr;
  }
  JsonPtr claims(jwt_decode_payload(decoded.get()));
  if (!at_verify(decoded.get(), nullptr)) {
    TZ_ERR_AS(kName, "verify token fail");
    return nullptr;
  }
  const char *cpuid = json_string_value(json_object_get(claims.get(), "cpuid"));
  if (!cpuid) {
    TZ_ERR_AS(kName, "get cpuid from payload fail");
    return nullptr;
  }
  if (otrp_verify_cpuid(cpuid) != 1) {
    TZ_ERR_AS(kName, "verify cpuid fail");
    return nullptr;
  }
  JsonPtr response(json_object());
  if (!response) {
    TZ_ERR_AS(kName, "object is NULL");
    return nullptr;
  }
  json_t *status = json_object();
  if (!status) {
    TZ_ERR_AS(kName, "get status object fail");
    return nullptr;
  }
  if (json_object_set_new(response.get(), "status", status) != 0 ||
      json_object_set_new(status, "result", json_string("pass")) != 0 ||
      json_object_set(response.get(), "payload", claims.get()) != 0) {
    return nullptr;
  }
  char *text = tz_json_dumps(response.get(), 0);
  if (text) *code = OTRP_SUCCESS;
  return text;
}

}  // namespace

int VerifyAuthTokenRequest(json_t *msg, cmd_buffer *buf) {
  int32_t code = ERR_REQUEST_INVALID;
  char *text = nullptr;
  if (!msg || !buf) {
    // Nothing to check.
  } else if (!json_is_object(msg)) {
    TZ_ERR_AS(kName, "request is not json object");
  } else {
    text = check_token(msg, &code);
  }
  if (!text) text = ComposeDefaulErrResponse(nullptr, code);
  otrp_write_response(buf, text);
  return code;
}
