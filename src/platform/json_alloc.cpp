// The JSON library's allocator: libc's, as the JOSE library requires (it frees
// JSON buffers with libc free), but every block the JSON library releases is
// overwritten with zeros first. Decrypted contents are parsed into JSON values
// whose texts (and the parser's own token buffers) hold private-key PEM; they
// must not linger in freed memory.
#include <jansson.h>
#include <malloc.h>

#include <cstdlib>

#include "platform/raii.h"
#include "platform/tz_mem.h"

namespace {
void json_zeroing_free(void *p) {
  if (!p) return;
  secure_zero(p, malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void tz_json_use_zeroing_free(void) { json_set_alloc_funcs(std::malloc, json_zeroing_free); }

bool tz_json_frees_zeroed(void) {
  json_malloc_t m = nullptr;
  json_free_t f = nullptr;
  json_get_alloc_funcs(&m, &f);
  return m == std::malloc && f == json_zeroing_free;
}
