// Factory provisioning of the TEE keys: key prepare (factory identifier,
// project, a fresh session key answered under the device root key), key
// insert (TEE key, TEE certificate and TAM root CA encrypted to the session
// key, answered with a root-signed receipt) and the provisioning check.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstring>

#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "otrp/otrp_internal.h"
#include "platform/json_text.h"
#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

const char kInsert[] = "OTrPHandleInsertTEEKeyRequest";
const char kComposeInsert[] = "ComposeInsertTEEKeyResponse";

uint32_t text_len(json_t *s) { return static_cast<uint32_t>(json_string_length(s)); }

const uint8_t *text_bytes(json_t *s) {
  return reinterpret_cast<const uint8_t *>(json_string_value(s));
}

// ---- Key prepare --------------------------------------------------------

// Records "fid" and "project" of the request's payload, makes the session key
// and signs the answer's payload with the device root key: the code of the
// outcome. What is signed and answered holds exactly "fid", "project" and
// "publickey": no other member of the caller's payload is ever answered under
// the root key. (A failure before the signature answers the payload as far as
// it got, unsigned.)
int32_t prepare_payload(json_t *copy, json_t *payload) {
  static const char *const fn = "OTrPHandleTEEKeyPrepareRequest";
  json_t *fid = json_object_get(payload, "fid");
  if (!fid) {
    TZ_ERR_AS(fn, "fid is NULL");
    return ERR_GENERAL_ERROR;
  }
  if (!json_is_string(fid) || otrp_set_fid(json_string_value(fid), text_len(fid)) != 0) {
    TZ_ERR_AS(fn, "set fid fail");
    return ERR_GENERAL_ERROR;
  }
  json_t *project = json_object_get(payload, "project");
  if (!project) {
    TZ_ERR_AS(fn, "project is NULL");
    return ERR_GENERAL_ERROR;
  }
  if (!json_is_string(project) ||
      otrp_set_project(json_string_value(project), text_len(project)) != 0) {
    TZ_ERR_AS(fn, "set project fail");
    return ERR_GENERAL_ERROR;
  }
  json_t *pub = otrp_generate_session_key();
  if (!pub) {
    TZ_ERR_AS(fn, "generate rsa fail");
    return ERR_GENERAL_ERROR;
  }
  if (json_object_set_new(payload, "publickey", pub) != 0) {
    TZ_ERR_AS(fn, "insert public key into payload fail");
    return ERR_GENERAL_ERROR;
  }
  JsonPtr signed_payload(json_pack("{s:O, s:O, s:O}", "fid", fid, "project", project, "publickey", pub));
  if (!signed_payload || json_object_set(copy, "payload", signed_payload.get()) != 0) {
    TZ_ERR_AS(fn, "insert public key into payload fail");
    return ERR_GENERAL_ERROR;
  }
  payload = signed_payload.get();  // the caller's payload is released with the copy's old member
  JsonPtr tbs(json_object());
  if (!tbs) {
    TZ_ERR_AS(fn, "init tbs object fail");
    return ERR_GENERAL_ERROR;
  }
  if (json_object_set(tbs.get(), "InsertTEEKeyTBS", payload) != 0) {
    TZ_ERR_AS(fn, "set payload to InsertTEEKeyTBS fail");
    return ERR_GENERAL_ERROR;
  }
  LibcPtr<char> payload_text(json_dumps(payload, JSON_SORT_KEYS));
  if (!payload_text) {
    TZ_ERR_AS(fn, "get payload string fail");
    return ERR_GENERAL_ERROR;
  }
  LibcPtr<char> tbs_text(json_dumps(tbs.get(), JSON_SORT_KEYS));
  if (!tbs_text) {
    TZ_ERR_AS(fn, "get tbs string fail");
    return ERR_GENERAL_ERROR;
  }
  json_t *sig = otrp_root_sign(reinterpret_cast<const uint8_t *>(payload_text.get()),
                               static_cast<uint32_t>(std::strlen(payload_text.get())));
  if (!sig) {
    TZ_ERR_AS(fn, "root sign by orvane root key fail");
    return ERR_GENERAL_ERROR;
  }
  if (json_object_set_new(copy, "signature", sig) != 0) {
    TZ_ERR_AS(fn, "insert signature fail");
    return ERR_GENERAL_ERROR;
  }
  return OTRP_SUCCESS;
}

// The response: the copy with its payload base64url-encoded, under
// "TEEKeyPrepareResponse", with "err-log" on failure; the text, or null.
char *ComposeTEEKeyPrepareResponse(json_t *copy, int32_t code) {
  json_t *payload = json_object_get(copy, "payload");
  if (!payload) {
    TZ_ERR("get payload object fail");
    return nullptr;
  }
  json_t *encoded = tz_b64_enc_dump(payload);
  if (!encoded || json_object_set_new(copy, "payload", encoded) != 0) {
    TZ_ERR("update payload fail");
    return nullptr;
  }
  JsonPtr rsp(json_object());
  if (!rsp) {
    TZ_ERR("init key prepare object fail");
    return nullptr;
  }
  if (json_object_set(rsp.get(), "TEEKeyPrepareResponse", copy) != 0) {
    TZ_ERR("insert TEEKeyPrepareResponse fail");
    return nullptr;
  }
  if (code != 0 && AddErrLog(rsp.get()) != 0) {
    TZ_ERR("set ComposeTEEKeyPrepareResponse err-log fail");
    return nullptr;
  }
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
}

// ---- Key insert ---------------------------------------------------------

// Decrypts the insert payload's content with the session key and stores the
// root CA, the TEE key and the TEE certificate; the code of the outcome.
int32_t insert_keys(json_t *payload) {
  const char *const fn = kInsert;
  json_t *jwe = json_object_get(payload, "content");
  if (!jwe) {
    TZ_ERR_AS(fn, "jwe is NULL");
    return ERR_GENERAL_ERROR;
  }
  JwkPtr session(otrp_get_session_jwk());
  if (!session) {
    TZ_ERR_AS(fn, "get jwk of seesion ");
    return ERR_GENERAL_ERROR;
  }
  JwkPtr key(otrp_copy_to_jwk(session.get(), otrp_get_alg_from_jwe(jwe)));
  session.reset();
  if (!key) {
    TZ_ERR_AS(fn, "get jwke to decrypt ");
    return ERR_GENERAL_ERROR;
  }
  JsonPtr content(otrp_decrypt_jwe(jwe, key.get()));
  key.reset();
  if (!content) {
    TZ_ERR_AS(fn, "decrypt content fail");
    return ERR_GENERAL_ERROR;
  }

  json_t *root = json_object_get(content.get(), "tamrootcrt");
  if (!json_is_string(root)) {
    TZ_ERR_AS(fn, "get root certificate string fail");
    return ERR_GENERAL_ERROR;
  }
  TzPtr<char> cn(otrp_get_object_cn(text_bytes(root), text_len(root) + 1));
  if (!cn) {
    TZ_ERR_AS(fn, "get cn from certificate fail");
    return ERR_GENERAL_ERROR;
  }
  if (km_save_tam_root_crt(cn.get(), text_bytes(root), text_len(root) + 1) != 0) {
    TZ_ERR_AS(fn, "save tam root certificate fail");
    return ERR_GENERAL_ERROR;
  }
  // The TEE key, then its certificate; an earlier store stays when a later one fails.
  struct Store {
    const char *member;
    int (*save)(const uint8_t *, uint32_t);
    const char *missing;
    const char *save_fail;
    int32_t code;
  };
  static const Store kStores[] = {
      {"teeprivatekey", km_save_tee_key, "tee private key is null", "save tee private key fail",
       ERR_REQUEST_INVALID},
      {"teecrt", km_save_tee_crt, "tee certificate is null", "save tee certificate fail", ERR_GENERAL_ERROR},
  };
  for (const Store &st : kStores) {
    json_t *text = json_object_get(content.get(), st.member);
    if (!json_is_string(text)) {
      TZ_ERR_AS(fn, "%s", st.missing);
      return st.code;
    }
    if (st.save(text_bytes(text), text_len(text) + 1) != 0) {
      TZ_ERR_AS(fn, "%s", st.save_fail);
      return st.code;
    }
  }
  return OTRP_SUCCESS;
}

// Copies the payload's string member into the receipt.
bool copy_text(json_t *receipt, json_t *payload, const char *name, const char *get_fail,
               const char *set_fail) {
  json_t *v = json_object_get(payload, name);
  if (!json_is_string(v)) {
    TZ_ERR_AS(kComposeInsert, "%s", get_fail);
    return false;
  }
  if (json_object_set(receipt, name, v) != 0) {
    TZ_ERR_AS(kComposeInsert, "%s", set_fail);
    return false;
  }
  return true;
}

// The receipt ("fid", "project", "rid", "status", "tid") signed with the
// device root key, under "InsertTEEKeyResponse"; the text, or null.
char *ComposeInsertTEEKeyResponse(json_t *payload, int32_t code) {
  JsonPtr receipt(json_object());
  if (!receipt) return nullptr;
  if (!copy_text(receipt.get(), payload, "tid", "get tid fail", "set tid fail") ||
      !copy_text(receipt.get(), payload, "rid", "get rid fail", "set rid fail") ||
      !copy_text(receipt.get(), payload, "fid", "get fid fail", "set fid to payload fail"))
    return nullptr;
  TzPtr<char> project(otrp_get_project());
  if (!project) {
    TZ_ERR("get project string fail");
    return nullptr;
  }
  if (json_object_set_new(receipt.get(), "project", json_string(project.get())) != 0) {
    TZ_ERR("set project to payload fail");
    return nullptr;
  }
  if (json_object_set_new(receipt.get(), "status", json_string(code == 0 ? "pass" : "fail")) != 0) {
    TZ_ERR("set status to payload fail");
    return nullptr;
  }
  LibcPtr<char> text(tz_json_dumps(receipt.get(), JSON_SORT_KEYS));
  if (!text) {
    TZ_ERR("dump payload fail");
    return nullptr;
  }
  JsonPtr sig(otrp_root_sign(reinterpret_cast<const uint8_t *>(text.get()),
                             static_cast<uint32_t>(std::strlen(text.get()))));
  if (!sig) {
    TZ_ERR("root sign by orvane root key fail");
    return nullptr;
  }

  JsonPtr rsp(json_object());
  if (!rsp) {
    TZ_ERR("int object fail");
    return nullptr;
  }
  // From here on a failure is logged and the response is written as far as
  // it was built.
  [&] {
    JsonPtr inner(json_object());
    if (!inner) {
      TZ_ERR_AS(kComposeInsert, "int response object fail");
      return;
    }
    json_t *encoded = tz_b64_enc_dump(receipt.get());
    if (!encoded || json_object_set_new(inner.get(), "payload", encoded) != 0) {
      TZ_ERR_AS(kComposeInsert, "insert payload fail");
      return;
    }
    if (json_object_set(inner.get(), "signature", sig.get()) != 0) {
      TZ_ERR_AS(kComposeInsert, "insert signature fail");
      return;
    }
    if (json_object_set(rsp.get(), "InsertTEEKeyResponse", inner.get()) != 0) {
      TZ_ERR_AS(kComposeInsert, "set response to InsertTEEKeyResponse fail");
      return;
    }
    if (code != 0 && AddErrLog(rsp.get()) != 0) TZ_ERR_AS(kComposeInsert, "set response InsertTEEKeyResponse to err-log fail");
  }();
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
}

}  // namespace

int OTrPHandleTEEKeyPrepareRequest(json_t *msg, cmd_buffer *buf) {
  int32_t code = ERR_GENERAL_ERROR;
  JsonPtr copy;
  if (!msg) {
    TZ_ERR("args is invalid.");
    code = ERR_REQUEST_INVALID;
  } else if (!json_is_object(msg)) {
    TZ_ERR("request is not json object");
  } else {
    copy.reset(json_deep_copy(msg));
    if (!copy) TZ_ERR("payload is NULL");
  }
  if (!copy) {
    otrp_write_response(buf, ComposeDefaulErrResponse(nullptr, code));
    return code;
  }

  json_t *payload = json_object_get(copy.get(), "payload");
  if (!payload)
    TZ_ERR("payload is NULL");
  else
    code = prepare_payload(copy.get(), payload);

  char *text = ComposeTEEKeyPrepareResponse(copy.get(), code);
  if (!text) {
    // Without its response the factory never sees the session key: the
    // outcome is a failure even when every step before succeeded.
    if (code == 0) code = ERR_COMPOSE_MESSAGE_ERROR;
    text = ComposeDefaulErrResponse(copy.get(), code);
  }
  otrp_write_response(buf, text);
  return code;
}

int OTrPHandleInsertTEEKeyRequest(json_t *msg, cmd_buffer *buf) {
  int32_t code = ERR_GENERAL_ERROR;
  JsonPtr payload;
  // Checks of the request, its root signature and the decoding of its
  // payload; a failure before the insert payload exists ends in the default
  // error response without a TBS request.
  bool have_payload = [&] {
    if (!msg) {
      TZ_ERR_AS(kInsert, "args is invalid.");
      code = ERR_REQUEST_INVALID;
      return false;
    }
    if (!json_is_object(msg)) {
      TZ_ERR_AS(kInsert, "request is not json object");
      return false;
    }
    JsonPtr copy(json_deep_copy(msg));
    if (!copy) {
      TZ_ERR_AS(kInsert, "copy request fail");
      return false;
    }
    json_t *tsmid = json_object_get(copy.get(), "tsmid");
    if (json_is_string(tsmid) && std::strcmp(json_string_value(tsmid), g_dev_tamid) == 0) {
      // Only a message root-signed with the development key may move the
      // device onto development material: the switch lasts until restart and
      // takes the production key out of use.
      if (ec_get_env() != 1 && otrp_root_verify_dev(copy.get()) != 0) {
        TZ_ERR_AS(kInsert, "orvane root verify fail");
        return false;
      }
      TZ_ERR_AS(kInsert, "change to dev env");
      ec_set_env(1);
    }
    TzPtr<char> fid(otrp_get_fid());
    if (!fid) {
      TZ_ERR_AS(kInsert, "get fid fail");
      return false;
    }
    if (otrp_root_verify(copy.get()) != 0) {
      TZ_ERR_AS(kInsert, "orvane root verify fail");
      return false;
    }
    uint8_t *raw = nullptr;
    uint32_t raw_len = 0;
    if (otrp_decode_payload(copy.get(), &raw, &raw_len) != 0 || !raw) {
      TZ_ERR_AS(kInsert, "decode payload fail");
      return false;
    }
    TzPtr<uint8_t> bytes(raw);
    payload.reset(tz_json_loads(reinterpret_cast<const char *>(bytes.get()), 0));
    if (!payload) {
      TZ_ERR_AS(kInsert, "add fid fail");
      return false;
    }
    if (json_object_set_new(payload.get(), "fid", json_string(fid.get())) != 0) {
      TZ_ERR_AS(kInsert, "add fid fail");
      return true;   // the receipt still answers
    }
    code = insert_keys(payload.get());
    return true;
  }();

  if (!have_payload) {
    TZ_ERR_AS(kComposeInsert, "args is invalid.");
    otrp_write_response(buf, ComposeDefaulErrResponse(nullptr, code));
    return code;
  }
  char *text = ComposeInsertTEEKeyResponse(payload.get(), code);
  if (!text) {
    // Without its receipt the factory cannot tell that the keys were
    // stored: the outcome is a failure even when every step before succeeded.
    if (code == 0) code = ERR_COMPOSE_MESSAGE_ERROR;
    otrp_write_response(buf, ComposeDefaulErrResponse(payload.get(), code));
    return code;
  }
  // Every written receipt ends the session key, whatever the outcome.
  if (!otrp_delete_session_key()) TZ_ERR_AS(kInsert, "otrp delete session key fail");
  otrp_write_response(buf, text);
  return code;
}

int OTrPHandleCheckTEEKeyRequest(json_t *msg, cmd_buffer *buf) {
  (void)msg;
  // A check that could not be made is never answered as a missing key: the
  // factory would provision the device again over its keys.
  const int status = km_is_key_exist();
  JsonPtr rsp(status < 0 ? nullptr : json_pack("{s:i}", "key_status", status));
  char *text = rsp ? tz_json_dumps(rsp.get(), JSON_SORT_KEYS) : nullptr;
  if (!text) {
    otrp_write_response(buf, ComposeDefaulErrResponse(nullptr, ERR_GENERAL_ERROR));
    return ERR_GENERAL_ERROR;
  }
  otrp_write_response(buf, text);
  return OTRP_SUCCESS;
}
