// JSON texts written and read so that running out of memory can only fail
// the call. The JSON library's own json_dumps leaves out an object key whose
// text it has no memory to append, and its parser leaves out a character of
// a string when the buffer it collects the characters in cannot grow
// ("dm_sd_unit_test" read as "dm_sd_unit_tes"); both hand back the broken
// result as if nothing had happened.
#pragma once
#include <jansson.h>

#include <cstddef>

// json_dumps(json, flags) as a NUL-terminated text from malloc (release with
// free), or null: no memory, or a value the flags do not let stand alone.
char *tz_json_dumps(const json_t *json, size_t flags);

// jose_b64_enc_dump(json) (base64url of the compact, sorted text) built on
// tz_json_dumps, so that a failed allocation fails the call rather than
// encoding a text with a key left out. A new JSON string, or null.
json_t *tz_b64_enc_dump(const json_t *json);

// json_loadb(text, len, flags, null) and json_loads(text, flags, null), with
// the same result for every text: plain texts are parsed without the
// library's character-by-character lexer, the rest by the library itself.
// `flags` 0 or JSON_DECODE_ANY take the quick parse; others go straight to
// the library.
json_t *tz_json_loadb(const char *text, size_t len, size_t flags);
json_t *tz_json_loads(const char *text, size_t flags);

// Makes the JSON library count its failed allocations (once, at start-up),
// so that the reads below can tell one that lost memory on the way.
void tz_json_count_failures(void);

// The library's own parser (json_loadb) and jose_b64_dec_load, or null also
// when any of the library's allocations failed during the read: its lexer
// then leaves out a character of a string, or reads on past the string's
// end when the character was its closing quote.
json_t *tz_json_library_loadb(const char *text, size_t len, size_t flags);
json_t *tz_b64_dec_load(const json_t *b64);
