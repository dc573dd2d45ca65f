// OTrP error codes, their names, and the responses every handler shares.
#pragma once
#include <jansson.h>
#include <cstddef>
#include <cstdint>

enum otrp_code {
  OTRP_SUCCESS = 0, ERR_AGENT_TEE_FAIL, ERR_AGENT_TEE_BUSY, ERR_AGENT_TEE_UNKNOWN,
  ERR_TAM_NOT_AUTHORIZED, ERR_GENERAL_ERROR, ERR_TEE_FAIL, ERR_REQUEST_INVALID,
  ERR_TFW_NOT_TRUSTED, ERR_TAM_INVALID, ERR_TAM_NOT_TRUSTED, ERR_UNSUPPORTED_MSG_VERSION,
  ERR_UNSUPPORTED_CRYPTO_ALG, ERR_DEV_STATE_MISMATCH, ERR_SD_ALREADY_EXIST, ERR_SD_NOT_EMPTY,
  ERR_SD_NOT_FOUND, ERR_SDNAME_ALREADY_USED, ERR_SPCERT_INVALID, ERR_TA_INVALID,
  ERR_TA_NOT_FOUND, ERR_TA_ALREADY_INSTALLED, ERR_TEE_RESOURCE_FULL, ERR_DSIHASH_CHANGED,
  ERR_COMPOSE_MESSAGE_ERROR, ERR_NONCE_MISMATCH, ERR_DID_MISMATCH, ERR_TA_VERSION_LOW,
  ERROR_UNKNOW_REQUEST, OTRP_ERROR_MAX
};

struct err_entry {
  uint32_t code;
  const char *name;
};
extern const err_entry err_table[30];

const char *otrp_strerror(uint32_t code);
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

int OTrP_handle_message(const char *name, json_t *value, cmd_buffer *buf);
