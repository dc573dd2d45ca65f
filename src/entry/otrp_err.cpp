// The responses every handler shares: the default error response, the common
// response header, the "err-log" member and the writing of a response text
// into the command buffer.
#include "entry/otrp_err.h"

#include <cstring>
#include <string>

#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

json_t *ComposeCommonResponse(json_t *tbs) {
  JsonPtr rsp(json_object());
  if (!rsp) return nullptr;
  // A request without "rid" (or "tid") is answered without it; a member that
  // could not be set (no memory) fails the whole header, so that no answer
  // is signed that leaves out what the request gave.
  if (json_object_set_new(rsp.get(), "ver", json_string("2.0")) != 0) return nullptr;
  json_t *rid = json_object_get(tbs, "rid");
  if (!json_is_string(rid) || !json_string_value(rid)) return rsp.release();
  if (json_object_set(rsp.get(), "rid", rid) != 0) return nullptr;
  json_t *tid = json_object_get(tbs, "tid");
  if (json_is_string(tid) && json_string_value(tid) && json_object_set(rsp.get(), "tid", tid) != 0) return nullptr;
  return rsp.release();
}

namespace {
// The log cache may hold bytes that are not UTF-8 (a logged value, or a
// character cut in two where the ring wrapped); JSON strings must be UTF-8,
// so such bytes become '?'.
// The copy is a new platform-heap text (null when there is no memory): it is
// never longer than the original, since every byte kept or replaced is one.
char *to_utf8(const char *s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  size_t n = std::strlen(s);
  char *out = static_cast<char *>(tz_malloc(n + 1));
  if (!out) return nullptr;
  size_t o = 0;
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
      std::memcpy(out + o, s + i, len);
      o += len;
      i += len;
    } else {
      out[o++] = '?';
      ++i;
    }
  }
  out[o] = '\0';
  return out;
}
}  // namespace

int AddErrLog(json_t *response) {
  if (!response) return -1;
  TzPtr<char> cache(tz_dump_log_cache());
  if (!cache) return -1;
  TzPtr<char> text(to_utf8(cache.get()));
  cache.reset();
  if (!text) return -1;
  json_t *s = json_string(text.get());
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
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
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
