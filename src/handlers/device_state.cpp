// "GetDeviceTEEStateRequest": a TAM proves who it is and the device answers
// with its device state information and the first nonce of the exchange, as
// a TEE-signed response whose content is encrypted to the TAM's key.
#include <jansson.h>

#include "entry/envelope.h"
#include "entry/handler_skeleton.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"

namespace {

// {"dsi": document, "nextnonce": a newly issued nonce}.
json_t *ComposeDeviceStateInformation() {
  JsonPtr info(json_object());
  if (!info) {
    TZ_ERR("init object fail");
    return nullptr;
  }
  json_t *dsi = otrp_generate_dsi();
  if (!dsi) {
    TZ_ERR("collect device status information fail");
    return nullptr;
  }
  if (json_object_set_new(info.get(), "dsi", dsi) != 0) {
    TZ_ERR("add dsi to object fail");
    return nullptr;
  }
  json_t *nonce = otrp_generate_nonce();
  if (!nonce) {
    TZ_ERR("generate next nonce fail");
    return nullptr;
  }
  if (json_object_set_new(info.get(), "nextnonce", nonce) != 0) {
    TZ_ERR("add nextnonce to object fail");
    return nullptr;
  }
  return info.release();
}

// Sets the header's "content": the device state object encrypted to the TAM.
int AddEdsiToObject(json_t *header, json_t *enc_jwk) {
  JsonPtr info(ComposeDeviceStateInformation());
  if (!info) {
    TZ_ERR("get dsi fail");
    return -1;
  }
  json_t *jwe = EncryptContent(info.get(), enc_jwk);
  if (!jwe) {
    TZ_ERR("encrypt device status info fail");
    return -1;
  }
  if (json_object_set_new(header, "content", jwe) != 0) {
    TZ_ERR("encrypt device status info fail");
    return -1;
  }
  return 0;
}

int ComposeGetDeviceTEEStateTBSResponse(json_t *header, json_t *enc_jwk) {
  if (AddEdsiToObject(header, enc_jwk) != 0) {
    TZ_ERR("get device state inform fail");
    return -1;
  }
  return 0;
}

// {"GetDeviceTEEStateTBSResponse": {"ver", "rid", "tid", "status": "pass",
// "signerreq": true, "content": JWE}}.
json_t *ComposeGetDeviceTEEStateResponse(json_t *tbs, json_t *enc_jwk) {
  JsonPtr doc(json_object());
  JsonPtr header(doc ? ComposeCommonResponse(tbs) : nullptr);
  bool ok = header && json_object_set_new(header.get(), "status", json_string("pass")) == 0 &&
            json_object_set_new(header.get(), "signerreq", json_true()) == 0 &&
            json_object_set(doc.get(), "GetDeviceTEEStateTBSResponse", header.get()) == 0 &&
            ComposeGetDeviceTEEStateTBSResponse(header.get(), enc_jwk) == 0;
  if (!ok) {
    TZ_ERR("compose device tee state tbs response fail");
    return nullptr;
  }
  return doc.release();
}

// The response text, or null (every failure logged).
char *ComposeGetDeviceStateResponse(json_t *tbs, json_t *enc_jwk) {
  JsonPtr doc(ComposeGetDeviceTEEStateResponse(tbs, enc_jwk));
  if (!doc) {
    TZ_ERR("compose device state info fail");
    return nullptr;
  }
  json_t *jws = SignResponseMessage(doc.get());
  if (!jws) {
    TZ_ERR("compose device state info fail");
    return nullptr;
  }
  JsonPtr owned_jws(jws);
  JsonPtr rsp(json_object());
  if (!rsp) {
    TZ_ERR("init object fail");
    return nullptr;
  }
  if (json_object_set(rsp.get(), "GetDeviceTEEStateResponse", jws) != 0) {
    TZ_ERR("set GetDeviceTEEStateResponse fail");
    return nullptr;
  }
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
}

// Logged when the request itself stopped the answer (steps before composing).
void log_args_invalid() { TZ_ERR_AS("ComposeGetDeviceStateResponse", "args is invalid."); }

}  // namespace

int OTrPHandleGetDeviceStateRequest(json_t *msg, cmd_buffer *buf) {
  otrp_envelope_in in;
  int32_t code = otrp_open_envelope(__func__, msg, "GetDeviceTEEStateTBSRequest",
                                    ERR_COMPOSE_MESSAGE_ERROR, &in);
  LibcPtr<char> text;
  if (code != 0 || !in.enc_jwk)
    log_args_invalid();
  else
    text.reset(ComposeGetDeviceStateResponse(in.tbs.get(), in.enc_jwk.get()));
  if (text) {
    otrp_write_response(buf, text.release());
    return OTRP_SUCCESS;
  }
  otrp_write_response(buf, ComposeDefaulErrResponse(in.tbs.get(), ERR_COMPOSE_MESSAGE_ERROR));
  return ERR_COMPOSE_MESSAGE_ERROR;
}
