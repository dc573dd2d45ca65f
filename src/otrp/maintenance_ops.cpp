// Maintenance operations behind the root CA update and the factory reset
// messages. Both are deliberately inert: the root CA that authenticates TAMs
// is written only by factory provisioning, never on a TAM's request, and a
// reset that any normal-world caller could trigger wipes nothing.
#include <jansson.h>

#include "otrp/otrp.h"

int otrp_update_root_ca(json_t *content) {
  // The new certificate would be under "rootca": present or not, it is refused.
  json_t *rootca = json_object_get(content, "rootca");
  (void)rootca;
  return -1;
}

int fr_clean_all_data(void) { return 0; }
