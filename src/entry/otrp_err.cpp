// OTrP error codes and their names, and the responses every handler shares:
// the default error response, the common response header, the "err-log"
// member and the writing of a response text into the command buffer.
#include "entry/otrp_err.h"

#include <cstring>
#include <string>

#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

const err_entry err_table[30] = {
    {0, "OTRP_SUCCESS"},
    {1, "ERR_AGENT_TEE_FAIL"},
    {2, "ERR_AGENT_TEE_BUSY"},
    {3, "ERR_AGENT_TEE_UNKNOWN"},
    {4, "ERR_TAM_NOT_AUTHORIZED"},
    {5, "ERR_GENERAL_ERROR"},
    {6, "ERR_TEE_FAIL"},
    {7, "ERR_REQUEST_INVALID"},
    {8, "ERR_TFW_NOT_TRUSTED"},
    {9, "ERR_TAM_INVALID"},
    {10, "ERR_TAM_NOT_TRUSTED"},
    {11, "ERR_UNSUPPORTED_MSG_VERSION"},
    {12, "ERR_UNSUPPORTED_CRYPTO_ALG"},
    {13, "ERR_DEV_STATE_MISMATCH"},
    {14, "ERR_SD_ALREADY_EXIST"},
    {15, "ERR_SD_NOT_EMPTY"},
    {16, "ERR_SD_NOT_FOUND"},
    {17, "ERR_SDNAME_ALREADY_USED"},
    {18, "ERR_SPCERT_INVALID"},
    {19, "ERR_TA_INVALID"},
    {20, "ERR_TA_NOT_FOUND"},
    {21, "ERR_TA_ALREADY_INSTALLED"},
    {22, "ERR_TEE_RESOURCE_FULL"},
    {23, "ERR_DSIHASH_CHANGED"},
    {24, "ERR_COMPOSE_MESSAGE_ERROR"},
    {25, "ERR_NONCE_MISMATCH"},
    {26, "ERR_DID_MISMATCH"},
    {27, "ERR_TA_VERSION_LOW"},
    {28, "ERROR_UNKNOW_REQUEST"},
    {29, "OTRP_ERROR_MAX"},
};

const char *otrp_strerror(uint32_t code) {
  if (code == 0) return err_table[0].name;
  if (code > ERROR_UNKNOW_REQUEST) return err_table[OTRP_ERROR_MAX].name;
  if (err_table[code].code == code) return err_table[code].name;
  for (const err_entry &e : err_table)
    if (e.code == code) return e.name;
  return err_table[OTRP_ERROR_MAX].name;
}

json_t *ComposeCommonResponse(json_t *tbs) {
  json_t *rsp = json_object();
  if (!rsp) return nullptr;
  if (json_object_set_new(rsp, "ver", json_string("2.0")) != 0) return rsp;
  json_t *rid = json_object_get(tbs, "rid");
  if (!json_is_string(rid) || !json_string_value(rid)) return rsp;
  if (json_object_set(rsp, "rid", rid) != 0) return rsp;
  json_t *tid = json_object_get(tbs, "tid");
  if (json_is_string(tid) && json_string_value(tid)) json_object_set(rsp, "tid", tid);
  return rsp;
}

namespace {
// The log cache may hold bytes that are not UTF-8 (a logged value, or a
// character cut in two where the ring wrapped); JSON strings must be UTF-8,
// so such bytes become '?'.
std::string to_utf8(const char *s) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  size_t n = std::strlen(s);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok && c != 0) {
      out.append(s + i, len);
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}
}  // namespace

int AddErrLog(json_t *response) {
  if (!response) return -1;
  TzPtr<char> cache(tz_dump_log_cache());
  if (!cache) return -1;
  json_t *s = json_string(to_utf8(cache.get()).c_str());
  cache.reset();
  if (!s) return -1;
  return json_object_set_new(response, "err-log", s) == 0 ? 0 : -1;
}

char *ComposeDefaulErrResponse(json_t *tbs, int32_t code) {
  JsonPtr rsp(tbs ? ComposeCommonResponse(tbs) : json_object());
  if (!rsp) return nullptr;
  JsonPtr status(json_object());
  if (!status) return nullptr;
  if (json_object_set(rsp.get(), "status", status.get()) != 0) return nullptr;
  const char *name = otrp_strerror(static_cast<uint32_t>(code));
  if (json_object_set_new(status.get(), "result", json_string("fail")) != 0 ||
      json_object_set_new(status.get(), "error-code", json_string(name)) != 0 ||
      json_object_set_new(status.get(), "error-message", json_string(name)) != 0)
    return nullptr;
  if (code != 0 && AddErrLog(rsp.get()) != 0) {
    TZ_ERR_AS("ComposeDefaulErrResponse", "set err-log fail");
    return nullptr;
  }
  return json_dumps(rsp.get(), JSON_SORT_KEYS);
}

namespace {
void write_text(cmd_buffer *buf, const char *text, size_t n) {
  std::memset(buf->data, 0, n + 1);
  std::memcpy(buf->data, text, n);
}
}  // namespace

void otrp_write_response(cmd_buffer *buf, char *text) {
  LibcPtr<char> owned(text);
  if (!buf || !buf->data || buf->size == 0) return;
  if (!text) {
    buf->data[0] = '\0';
    return;
  }
  size_t n = std::strlen(text);
  if (n < buf->size) {
    write_text(buf, text, n);
    return;
  }
  TZ_ERR("response of %zu bytes does not fit the %u-byte buffer", n, buf->size);
  owned.reset();
  LibcPtr<char> err(ComposeDefaulErrResponse(nullptr, ERR_COMPOSE_MESSAGE_ERROR));
  if (err && std::strlen(err.get()) < buf->size) {
    write_text(buf, err.get(), std::strlen(err.get()));
  } else {
    buf->data[0] = '\0';
  }
}
