// base64url decoding with the JOSE library's own rules, at memory speed: the
// library takes about 30 ns a character, which makes the decode of a
// megabyte request or TA image tens of milliseconds.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>

// The decoded length of `len` characters, SIZE_MAX for a length that no
// base64url text without padding has (len % 4 == 1).
size_t tz_b64_dec_len(size_t len);

// jose_b64_dec_buf(in, len, out, cap): without `out` the decoded length
// (tz_b64_dec_len); otherwise the number of bytes written, or SIZE_MAX when
// `cap` is short of the decoded length, a character lies outside the
// base64url alphabet (padding included), or the unused low bits of a last
// partial group are not zero. On failure the bytes before the offending
// character are written, as the library writes them.
size_t tz_b64_dec_buf(const char *in, size_t len, uint8_t *out, size_t cap);

// jose_b64_dec(json, out, cap): the same for a JSON string; SIZE_MAX for any
// other value or none.
size_t tz_b64_dec(const json_t *json, uint8_t *out, size_t cap);
