// The two unauthenticated queries: "GetTAInformationRequest" (which SD holds a
// TA of an SP) and "GetTAVersonRequest" (the protocol version). Their answers
// are plain JSON, neither signed nor encrypted; most failures show only in the
// log, and the answer is the response as far as it could be built.
#include <jansson.h>

#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "store/db.h"

namespace {

// Writes the serialised response, or the default error response when there
// is no text (a code of 0 then counts as a composition error).
void write_built(cmd_buffer *buf, json_t *rsp, int32_t code) {
  char *text = rsp ? tz_json_dumps(rsp, JSON_SORT_KEYS) : nullptr;
  if (!text) text = ComposeDefaulErrResponse(nullptr, code != 0 ? code : ERR_COMPOSE_MESSAGE_ERROR);
  otrp_write_response(buf, text);
}

}  // namespace

int OTrPHandleGetTAInformationRequest(json_t *msg, cmd_buffer *buf) {
  if (!json_is_object(msg)) {
    TZ_ERR("request is not json object");
    otrp_write_response(buf, ComposeDefaulErrResponse(nullptr, ERR_REQUEST_INVALID));
    return ERR_REQUEST_INVALID;
  }
  json_t *ver = json_object_get(msg, "ver");
  json_t *taid = json_object_get(msg, "taid");
  if (!ver || !taid) {
    TZ_ERR("taid is NULL !!!");
    otrp_write_response(buf, ComposeDefaulErrResponse(nullptr, ERR_REQUEST_INVALID));
    return ERR_REQUEST_INVALID;
  }
  json_t *spid = json_object_get(msg, "spid");

  int32_t code = OTRP_SUCCESS;
  JsonPtr rsp(json_object());
  JsonPtr inner_ref(json_object());
  json_t *inner = inner_ref.get();
  if (!rsp || json_object_set(rsp.get(), "GetTAInformationResponse", inner) != 0) {
    TZ_ERR("set ver fail !!!");
    write_built(buf, nullptr, ERR_REQUEST_INVALID);
    return ERR_REQUEST_INVALID;
  }
  // The request's values are copied as they are, whatever their type; a
  // missing "spid" ends the answer there.
  if (json_object_set(inner, "ver", ver) != 0) {
    TZ_ERR("set ver fail !!!");
    code = ERR_REQUEST_INVALID;
  } else if (json_object_set(inner, "taid", taid) != 0) {
    TZ_ERR("set taid fail !!!");
    code = ERR_REQUEST_INVALID;
  } else if (!spid || json_object_set(inner, "spid", spid) != 0) {
    TZ_ERR("set spid fail !!!");
    code = ERR_REQUEST_INVALID;
  } else if (sd_record *sd = dm_get_sdid(json_string_value(spid), json_string_value(taid))) {
    if (json_object_set_new(inner, "sdid", json_string(sd->name)) != 0) {
      TZ_ERR("set sdid fail !!!");
      code = ERR_REQUEST_INVALID;
    }
  }
  write_built(buf, rsp.get(), code);
  return code;
}

int GetTAVersionRequest(json_t *msg, cmd_buffer *buf) {
  (void)msg;  // any value asks the same question
  int32_t code = OTRP_SUCCESS;
  JsonPtr rsp(json_object());
  JsonPtr inner_ref(json_object());
  json_t *inner = inner_ref.get();
  if (!rsp || json_object_set(rsp.get(), "GetTAVersionResponse", inner) != 0) {
    TZ_ERR("set GetTAVersionResponse fail !!!");
    write_built(buf, nullptr, ERR_REQUEST_INVALID);
    return ERR_REQUEST_INVALID;
  }
  if (json_object_set_new(inner, "version", json_string("v3.0")) != 0) {
    TZ_ERR("set ta version fail !!!");
    code = ERR_REQUEST_INVALID;
  }
  write_built(buf, rsp.get(), code);
  return code;
}
