// Built-in values provisioned at build time (CMake settings pointing at files
// under keys/): root-verification public keys, the authorisation-token key and
// the development TAM identifier.
#pragma once
#include <cstdint>

extern const uint8_t g_root_pub_prod[64];   // P-256 X || Y, big-endian
extern const uint8_t g_root_pub_dev[64];
extern const char g_token_key[];            // PEM with CR LF line ends, NUL-terminated
extern const uint32_t g_token_key_len;      // 461 with the NUL
extern const char g_dev_tamid[];            // development TAM identifier
