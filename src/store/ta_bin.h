// TA binaries: serving an installed TA's binary file to the platform loader
// (commands 1 and 2), and the checks a TA image passes before it is stored
// (its signature by an SP certificate, its digest).
#pragma once
#include <cstdint>

// Reads the TA identifier at the start of buf (len usable bytes) and replaces
// it by the whole content of that TA's binary file. 0 with the size in
// *rsp_len; -1 (with *rsp_len 0 and the buffer as it was) otherwise.
int handle_load_ta_request(uint8_t *buf, uint32_t len, uint32_t *rsp_len);
// Content size of a TA binary file (0 when there is none). -1 for a null
// identifier.
int handle_get_ta_size_request(const char *taid, uint32_t *size);
// 0 when the 256-byte signature at the end of the ELF image verifies (PKCS#1
// v1.5, SHA-256) with the RSA key of the certificate over the image from its
// first loadable segment up to the signature; -1 otherwise.
int verify_ta(const uint8_t *image, uint32_t len, const uint8_t *crt, uint32_t crt_len);
// 0 when the SHA-256 of the data begins with the expected bytes; non-zero
// otherwise (also for an expected value longer than a digest); -1 when
// hashing fails.
int verify_hash(const uint8_t *data, uint32_t len, const uint8_t *expected, uint32_t expected_len);
