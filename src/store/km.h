// Key store: TEE key and certificate, TAM root CAs (persist root), session
// key and nonce (data root), the device identifier and the provisioning check.
#pragma once
#include <cstdint>
#include <mbedtls/pk.h>

char *km_get_pem_pri(mbedtls_pk_context *pk);                        // release with tz_free
char *km_get_pem_pub(mbedtls_pk_context *pk);                        // release with tz_free
char *km_get_pub_aik(const uint8_t *pem_pri, uint32_t len_with_nul); // release with tz_free
int km_save_session_key(const uint8_t *data, uint32_t len);
int km_load_session_key(uint8_t **buf, uint32_t *len);
int km_delete_session_key(void);
int km_save_tee_key(const uint8_t *data, uint32_t len);
int km_save_tee_crt(const uint8_t *data, uint32_t len);
int km_save_tam_root_crt(const char *name, const uint8_t *data, uint32_t len);
int km_load_tam_root_crt(const char *name, uint8_t **buf, uint32_t *len);
int km_load_tee_ca(uint8_t **buf, uint32_t *len);
int km_load_tee_crt(uint8_t **buf, uint32_t *len);
int km_load_tee_priv_key(uint8_t **buf, uint32_t *len);
// Name of the TEE private-key file the development flag selects now.
const char *km_tee_key_name(void);
// A file of the persist root as the record bytes it holds (neither decrypted
// nor checked), for telling whether a key or certificate loaded from it
// earlier still is what the file holds: 0 and a new buffer (tz_free), 1
// when there is no such file, -1 when it cannot be read.
int km_read_persist_record(const char *name, uint8_t **bytes, uint32_t *len);
int km_save_nonce(const uint8_t *data, uint32_t len);
int km_load_nonce(uint8_t **buf, uint32_t *len);
// A fresh random nonce replaces the stored one; 0, or -1.
int km_replace_nonce(void);
int km_get_tee_did(uint8_t out[32]);
const char *km_get_token_key(void);
uint32_t km_get_token_key_len(void);
// 1 when the TAM root CA, the TEE key and the TEE certificate are stored, 0
// when one of them is missing, -1 when that cannot be told (no memory).
int km_is_key_exist(void);
// Loads a whole file of the current root into a new buffer of size + 1
// (zero-terminated); the buffer is the caller's (tz_free).
int km_load_file(const char *name, uint8_t **buf, uint32_t *len);
