// Encrypted file store: records of 4-byte length, 32-byte tag, 16-byte IV and
// encrypted content, kept under the data root or the persist root.
#pragma once
#include <cstdint>

#define FTS_DATA_ROOT "/data/vendor/otrp"
#define FTS_PERSIST_ROOT "/mnt/vendor/persist/data/otrp"

void fts_set_root_path_to_data(void);
void fts_set_root_path_to_persist(void);
int fts_open(const char *name, int flags);
int fts_creat(const char *name, int mode);
int fts_close(int fd);
int fts_read(int fd, void *buf, uint32_t count);
int fts_write(int fd, const void *data, uint32_t count);
int fts_lseek(int fd, int32_t offset, int origin);
uint32_t fts_get_file_size(const char *name);
int fts_write_file(const char *name, const uint8_t *data, uint32_t len);
int fts_read_file(const char *name, uint8_t *buf, uint32_t *len);
int fts_rm(const char *name);
int fts_delete_file(const char *name);
int fts_test(void);
