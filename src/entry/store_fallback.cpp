// Stand-in for the TA binary load service while its own source is not in this
// build: every TA binary request fails. It is weak; the real one takes
// precedence.
#include <cstdint>

int handle_load_ta_request(uint8_t *buf, uint32_t len, uint32_t *rsp_len);

__attribute__((weak)) int handle_load_ta_request(uint8_t *buf, uint32_t len, uint32_t *rsp_len) {
  (void)buf;
  (void)len;
  if (rsp_len) *rsp_len = 0;
  return -1;
}
