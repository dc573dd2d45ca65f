// Device identity (CPU identifier) and root-key signatures, plus the
// development-environment flag that selects test material.
#pragma once
#include <cstdint>

int dev_get_cpuid(char *out, uint32_t *len);
int root_sign(const uint8_t *digest, uint32_t digest_len, uint8_t *sig, uint32_t *sig_len);
int orvane_root_sign(const uint8_t *data, uint32_t len, uint8_t *sig, uint32_t *sig_len);
int orvane_root_verify(const uint8_t *data, uint32_t len, const uint8_t *sig, uint32_t sig_len);
// Verifies with the development key whatever the environment, without moving
// the key choice of ecc_verify_signature: the check that must pass before a
// request may switch the device to development material.
int orvane_root_verify_dev(const uint8_t *data, uint32_t len, const uint8_t *sig, uint32_t sig_len);
int ecc_verify_signature(const uint8_t *digest, uint32_t digest_len, const uint8_t *sig, uint32_t sig_len);

// Development-environment flag: 0 at start-up, set to 1 by a request that
// names the development TAM identifier, never back.
void ec_set_env(uint64_t value);
uint32_t ec_get_env(void);
