// JSON texts through a buffer of the exact size: the serialisation is
// measured first and then written into the buffer, where appending cannot
// fail, so a key is never dropped; any other failure of the library fails
// the call.
#include "platform/json_text.h"

extern "C" {
#include <jose/b64.h>
}

#include <cstdlib>
#include <cstring>

char *tz_json_dumps(const json_t *json, size_t flags) {
  if (!json) return nullptr;
  const size_t n = json_dumpb(json, nullptr, 0, flags);
  if (n == 0) return nullptr;
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (json_dumpb(json, out, n, flags) != n) {
    std::free(out);
    return nullptr;
  }
  out[n] = '\0';
  return out;
}

json_t *tz_b64_enc_dump(const json_t *json) {
  char *text = tz_json_dumps(json, JSON_SORT_KEYS | JSON_COMPACT);
  if (!text) return nullptr;
  json_t *out = jose_b64_enc(text, std::strlen(text));
  std::free(text);
  return out;
}
