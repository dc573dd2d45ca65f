// Host-internal access to the secrets of the current device (host/services/secrets.cpp),
// for the host services that stand on them: file protection, the serial-number
// service and the root-signing service.
#pragma once
#include <openssl/evp.h>
#include <cstdint>

// The 32-byte device secret, or null when no device is open.
const uint8_t *host_device_secret(void);
// The device root key (P-256 private key), or null; owned by secrets.cpp.
EVP_PKEY *host_root_key(void);
// The chip serial number; false when no device is open.
bool host_device_serial(uint64_t *out);
