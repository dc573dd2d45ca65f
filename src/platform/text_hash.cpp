// The hexadecimal SHA-256 of a buffer (file names of SP certificates, nonces).
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"

char *convert_to_hash256_str(const uint8_t *data, uint32_t len) {
  uint8_t digest[32];
  uint32_t dlen = sizeof digest;
  if (tz_hash_256(data, len, digest, &dlen) != 0) return nullptr;
  return bin_to_str(digest, 32);
}
