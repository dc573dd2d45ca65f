// The table of OTrP error codes and the name of a code.
#include "otrp/otrp_codes.h"

// Maps OTrP result codes to printable names. Every entry sits at the index equal to its code,
// which lets otrp_strerror index the table directly; a new code must keep that order. The last
// entry doubles as the answer for codes that have no name of their own.
const err_entry err_table[30] = {
    {0, "OTRP_SUCCESS"},
    {1, "ERR_AGENT_TEE_FAIL"},
    {2, "ERR_AGENT_TEE_BUSY"},
    {3, "ERR_AGENT_TEE_UNKNOWN"},
    {4, "ERR_TAM_NOT_AUTHORIZED"},
    {5, "ERR_GENERAL_ERROR"},
    {6, "ERR_TEE_FAIL"},
    {7, "ERR_REQUEST_INVALID"},
    {8, "ERR_TFW_NOT_TRUSTED"},
    {9, "ERR_TAM_INVALID"},
    {10, "ERR_TAM_NOT_TRUSTED"},
    {11, "ERR_UNSUPPORTED_MSG_VERSION"},
    {12, "ERR_UNSUPPORTED_CRYPTO_ALG"},
    {13, "ERR_DEV_STATE_MISMATCH"},
    {14, "ERR_SD_ALREADY_EXIST"},
    {15, "ERR_SD_NOT_EMPTY"},
    {16, "ERR_SD_NOT_FOUND"},
    {17, "ERR_SDNAME_ALREADY_USED"},
    {18, "ERR_SPCERT_INVALID"},
    {19, "ERR_TA_INVALID"},
    {20, "ERR_TA_NOT_FOUND"},
    {21, "ERR_TA_ALREADY_INSTALLED"},
    {22, "ERR_TEE_RESOURCE_FULL"},
    {23, "ERR_DSIHASH_CHANGED"},
    {24, "ERR_COMPOSE_MESSAGE_ERROR"},
    {25, "ERR_NONCE_MISMATCH"},
    {26, "ERR_DID_MISMATCH"},
    {27, "ERR_TA_VERSION_LOW"},
    {28, "ERROR_UNKNOW_REQUEST"},
    {29, "OTRP_ERROR_MAX"},
};

const char *otrp_strerror(uint32_t code) {
  if (code == 0) return err_table[0].name;
  // Bounds the index used below. The parameter is unsigned, so a caller's -1 arrives as 4294967295
  // and also ends here.
  if (code > ERROR_UNKNOW_REQUEST) return err_table[OTRP_ERROR_MAX].name;
  if (err_table[code].code == code) return err_table[code].name;
  // Reached only if an entry's position and code disagree.
  for (const err_entry &e : err_table)
    if (e.code == code) return e.name;
  return err_table[OTRP_ERROR_MAX].name;
}
