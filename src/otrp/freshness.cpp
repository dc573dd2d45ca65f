// Freshness of TAM requests: issuing and checking nonces (the last one is kept
// in the file "nonce"), the device-state hash over the canonical text of
// {"dsi": document} (written straight into SHA-256), and the one-way next-DSI
// flag.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

constexpr uint32_t kNonceBytes = 32;

int32_t g_nextdsi = 0;

}  // namespace

json_t *otrp_generate_nonce(void) {
  uint8_t random[kNonceBytes] = {0};
  if (tz_get_random_bytes(random, sizeof(random)) != 0) {
    TZ_ERR("get random fail");
    return nullptr;
  }
  TzPtr<char> hex(bin_to_str(random, sizeof(random)));
  secure_zero(random, sizeof(random));
  if (!hex || std::strlen(hex.get()) != 2 * kNonceBytes) return nullptr;
  if (km_save_nonce(reinterpret_cast<const uint8_t *>(hex.get()), 2 * kNonceBytes) != 0) {
    TZ_ERR("save nonce fail");
    return nullptr;
  }
  return json_stringn(hex.get(), 2 * kNonceBytes);
}

int otrp_verify_nonce(json_t *nonce) {
  if (!nonce) {
    TZ_ERR("input fail");
    return -1;
  }
  TzPtr<uint8_t> stored;
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  if (km_load_nonce(&buf, &len) != 0 || !buf) {
    TZ_ERR("load last nonce fail");
    return -1;
  }
  stored.reset(buf);
  const char *text = json_string_value(nonce);
  if (!text) {
    TZ_ERR("get nonce from json fail");
    return -1;
  }
  if (json_string_length(nonce) != len || std::memcmp(text, stored.get(), len) != 0) {
    TZ_ERR("nonce not match");
    return -1;
  }
  return 0;
}

int otrp_verify_dsihash(json_t *dsihash) {
  if (!dsihash) {
    TZ_ERR("input error");
    return -1;
  }
  // The canonical text of {"dsi": document}, hashed as it is written: the
  // document itself is not built.
  uint8_t digest[32] = {0};
  const int made = otrp_dsi_digest(digest);
  if (made == -1) {
    TZ_ERR("get dsi fail");
    return -1;
  }
  if (made != 0) {
    TZ_ERR("hash 256 fail");
    return -1;
  }
  size_t len = jose_b64_dec(dsihash, nullptr, 0);
  uint8_t *raw = (len == SIZE_MAX) ? nullptr : static_cast<uint8_t *>(tz_malloc(len ? len : 1));
  if (!raw) {
    TZ_ERR("malloc fail");
    return -1;
  }
  TzPtr<uint8_t> given(raw);
  if (jose_b64_dec(dsihash, raw, len) != len) {
    TZ_ERR("b64 dec fail");
    return -1;
  }
  if (len == sizeof(digest) && std::memcmp(raw, digest, sizeof(digest)) == 0) return 0;
  return 1;
}

void otrp_set_nextdsi(int32_t value) { g_nextdsi = value; }

int32_t otrp_get_nextdsi(void) { return g_nextdsi; }
