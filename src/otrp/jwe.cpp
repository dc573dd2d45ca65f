// Decryption of a request's JWE content into JSON, with the TEE's, the session
// or an SP's key.
#include <jansson.h>
#include <cstdlib>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

json_t *otrp_decrypt_jwe(json_t *jwe, json_t *jwk) {
  size_t len = 0;
  void *pt = otrp_jwe_dec(jwe, jwk, &len);
  if (!pt) {
    TZ_ERR("decrypt content fail");
    return nullptr;
  }
  // Contents carry key material (the provisioning content holds the TEE
  // private key); the allocator zeroes every copy as it is released.
  auto free_pt = on_scope_exit([pt] { std::free(pt); });
  SecretBuf text(static_cast<uint8_t *>(tz_calloc(1, len + 1)), static_cast<uint32_t>(len + 1));
  if (!text.get()) {
    TZ_ERR("json load content fail");
    return nullptr;
  }
  if (len) std::memcpy(text.get(), pt, len);
  json_t *content = tz_json_loads(reinterpret_cast<const char *>(text.get()), 0);
  if (!content) TZ_ERR("json load content fail");
  return content;
}
