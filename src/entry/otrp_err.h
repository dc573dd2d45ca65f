// The responses every handler shares: the default error response, the common
// response header, the "err-log" member, and the command buffer a response is
// written into. The codes themselves are in otrp/otrp_codes.h.
#pragma once
#include <jansson.h>
#include <cstddef>
#include <cstdint>

#include "otrp/otrp_codes.h"

char *ComposeDefaulErrResponse(json_t *tbs, int32_t code);   // libc string (json_dumps)
json_t *ComposeCommonResponse(json_t *tbs);
int AddErrLog(json_t *response);

// The command buffer a handler writes its response into.
struct cmd_buffer {
  uint8_t *data;
  uint32_t size;    // data-area length
};
// Writes a response text (and its NUL) at the start of the buffer and releases
// it (libc free). A text that does not fit is replaced by the code-24 default
// error response; the buffer always ends up holding a NUL-terminated text.
void otrp_write_response(cmd_buffer *buf, char *text);
