// The text of a JSON value, made so that running out of memory can only fail
// the call: the JSON library's own json_dumps leaves out an object key whose
// text it has no memory to append, and hands back the broken text as if
// nothing had happened.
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
