// Fuzz target: requests signed by the world's TAM, fresh (the device's nonce
// and device-state hash) and encrypted to the TEE, whose TBS members and
// content are the fuzzer's, so that every input reaches a handler.
//
// Input: a JSON text, one message object or an array of up to four run in
// order (each signed with the freshness the device has when it is sent):
//   {"msg": request name, "tbsname": TBS name (derived when absent),
//    "tbs": members set over the standard ones, "content": the content,
//    "rawcontent": a text encrypted as it stands instead of "content"}
// String values "$did", "$tsmid" and "$spcert" anywhere in "content" become
// the device identifier, the TAM identifier and the SP certificate's text.
// An input that is not such JSON is sent as the raw content text of a
// CreateSDRequest.
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <jose/b64.h>
}

#include "fuzz_world.h"
#include "otrp/otrp.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

json_t *substitute(json_t *v) {
  if (json_is_string(v)) {
    const char *s = json_string_value(v);
    if (std::strcmp(s, "$did") == 0) return json_string(fuzz::device_did().c_str());
    if (std::strcmp(s, "$tsmid") == 0) return json_string(fuzz::tam_id());
    if (std::strcmp(s, "$spcert") == 0) {
      static const std::string sp = fuzz::world_text("sp.crt.pem");
      return json_string(sp.c_str());
    }
  } else if (json_is_object(v)) {
    const char *k;
    json_t *m;
    json_object_foreach(v, k, m) json_object_set_new(v, k, substitute(m));
  } else if (json_is_array(v)) {
    for (size_t i = 0; i < json_array_size(v); ++i) json_array_set_new(v, i, substitute(json_array_get(v, i)));
  }
  return json_incref(v);
}

std::string tbs_name_of(const std::string &msg) {
  if (msg == "UpdateeSDRequest") return "UpdateSDTBSRequest";
  size_t at = msg.rfind("Request");
  if (at == std::string::npos) return msg + "TBS";
  return msg.substr(0, at) + "TBSRequest";
}

// The nonce and device-state hash the device expects now.
void freshen(json_t *tbs) {
  uint8_t *nonce = nullptr;
  uint32_t len = 0;
  if (km_load_nonce(&nonce, &len) == 0 && nonce) {
    json_object_set_new(tbs, "nonce", json_stringn(reinterpret_cast<char *>(nonce), len));
    tz_free(nonce);
  }
  char *tamid = static_cast<char *>(tz_malloc(std::strlen(fuzz::tam_id()) + 1));
  if (tamid) std::strcpy(tamid, fuzz::tam_id());
  otrp_set_tamid(tamid);
  json_t *wrap = json_object();
  json_object_set_new(wrap, "dsi", otrp_generate_dsi());
  char *text = json_dumps(wrap, JSON_SORT_KEYS);
  json_decref(wrap);
  otrp_set_tamid(nullptr);
  if (!text) return;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<unsigned char *>(text), std::strlen(text), d);
  std::free(text);
  json_object_set_new(tbs, "dsihash", jose_b64_enc(d, sizeof d));
}

void send_one(json_t *m) {
  const char *msg = json_string_value(json_object_get(m, "msg"));
  std::string name = msg ? msg : "CreateSDRequest";
  const char *tn = json_string_value(json_object_get(m, "tbsname"));
  std::string tbs_name = tn ? tn : tbs_name_of(name);

  json_t *content = nullptr;
  if (const char *raw = json_string_value(json_object_get(m, "rawcontent"))) {
    content = fuzz::content_jwe(raw);
  } else if (json_t *c = json_object_get(m, "content")) {
    json_t *filled = substitute(c);
    char *text = json_dumps(filled, JSON_SORT_KEYS | JSON_ENCODE_ANY);
    json_decref(filled);
    if (text) content = fuzz::content_jwe(text);
    std::free(text);
  }
  json_t *tbs = fuzz::standard_tbs(content);
  freshen(tbs);
  if (json_t *over = json_object_get(m, "tbs"))
    if (json_is_object(over)) json_object_update(tbs, over);
  std::string request = fuzz::signed_request(name, tbs_name, tbs);
  json_decref(tbs);
  if (!request.empty()) fuzz::deliver(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  json_t *in = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, nullptr);
  if (json_is_object(in)) {
    send_one(in);
  } else if (json_is_array(in)) {
    for (size_t i = 0; i < json_array_size(in) && i < 4; ++i)
      if (json_is_object(json_array_get(in, i))) send_one(json_array_get(in, i));
  } else {
    json_t *m = json_pack("{s:s#}", "rawcontent", reinterpret_cast<const char *>(data), size);
    if (m) send_one(m);
    json_decref(m);
  }
  json_decref(in);
  fuzz::restore_device();
  return 0;
}
