// The TA's boundary with the runtime: manifest values, the command request and
// response records, and the two entry points.
#pragma once
#include <cstdint>

extern "C" {
extern const char TA_APP_NAME[];
extern const char ta_version[];
extern const char ta_description[];
extern const uint32_t ta_acceptBufSize;
extern const uint32_t ta_stackSize;
extern const uint32_t ta_heapSize;
extern const uint32_t ta_cryptoSelfTest;
extern const uint32_t ta_multiSession;
extern const uint32_t ta_filesNoPersist;
extern const uint32_t TA_MAX_STORAGE_FILES;
extern const uint32_t ta_minExecTimeout;
extern const uint32_t ta_minWaitTimeout;
extern const uint32_t TA_CUSTOM_PROPERTIES_NUM;
extern const char TA_METADATA[];

void tz_app_startup(void);
// The platform unloads the TA: what the TA keeps between commands (the TEE
// key, the TAM root CA) is released and so zeroed. The database and every
// file are already on disk.
void tz_app_shutdown(void);
void tz_app_cmd_handler(void *req, uint32_t req_len, void *rsp, uint32_t rsp_len);
}

#define CMD_REQ_LEN 24
#define CMD_RSP_LEN 12
#define CMD_MIN_DATA_AREA 0x200000u

int prepare_tee_share_men(void *addr, uint32_t len);
int prepare_ree_share_men(void *addr, uint32_t len);
