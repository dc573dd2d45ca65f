// Reading the members of signed objects: the base64url JSON "payload" of a
// JWS, and a member as text or as decoded bytes.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/b64.h"
#include "platform/json_text.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

json_t *otrp_decode_payload_object(json_t *jws) { return otrp_decode_payload_object_in(jws, nullptr, 0); }

json_t *otrp_decode_payload_object_in(json_t *jws, uint8_t *scratch, size_t scratch_len) {
  json_t *payload = json_object_get(jws, "payload");
  const size_t len = payload ? tz_b64_dec(payload, nullptr, 0) : SIZE_MAX;
  if (!scratch || len == SIZE_MAX || len > scratch_len) {
    json_t *decoded = tz_b64_dec_load(payload);
    json_object_del(jws, "payload");
    return decoded;
  }
  // The decoded text goes into the scratch area and the encoded one is
  // released before the text is parsed: a large payload is then held once
  // in the heap (parsed), not three times.
  const bool ok = tz_b64_dec(payload, scratch, len) == len;
  json_object_del(jws, "payload");
  if (!ok) return nullptr;
  return tz_json_loadb(reinterpret_cast<const char *>(scratch), len, JSON_DECODE_ANY);
}

int otrp_get_object_value(json_t *obj, const char *name, uint8_t **buf, uint32_t *len, int decode) {
  json_t *member = name ? json_object_get(obj, name) : nullptr;
  if (!member || !buf || !len) {
    TZ_ERR("key object %s is NULL", name ? name : "");
    return -1;
  }
  if (decode) {
    size_t need = jose_b64_dec(member, nullptr, 0);
    if (need == SIZE_MAX || need >= UINT32_MAX) {
      TZ_ERR("b64 dec fail");
      return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(tz_calloc(1, need + 1));
    if (!out) {
      TZ_ERR("malloc fail");
      return -1;
    }
    if (jose_b64_dec(member, out, need) != need) {
      TZ_ERR("b64 dec fail");
      tz_free(out);
      return -1;
    }
    *buf = out;
    *len = static_cast<uint32_t>(need);
    return 0;
  }
  const char *text = json_string_value(member);
  if (!text) {
    TZ_ERR("get string of key %s fail", name);
    return -1;
  }
  size_t n = json_string_length(member);
  if (n >= UINT32_MAX) {
    TZ_ERR("get string of key %s fail", name);
    return -1;
  }
  uint8_t *out = static_cast<uint8_t *>(tz_calloc(1, n + 1));
  if (!out) {
    TZ_ERR("malloc fail");
    return -1;
  }
  std::memcpy(out, text, n);
  *buf = out;
  *len = static_cast<uint32_t>(n);
  return 0;
}

int otrp_decode_payload(json_t *obj, uint8_t **buf, uint32_t *len) {
  return otrp_get_object_value(obj, "payload", buf, len, 1);
}
