// Secure file system wrappers: the self-test's clean-out, small file helpers,
// and whole-file reads and replacements of the TEE's own files.
#pragma once
#include <cstdint>

// The rollback anchor's file; every clean-out keeps it (names beginning so).
#define SFS_ANCHOR_NAME "otrp_anchor"

void sfs_dump_file_list(void);
int sfs_reset_file(void);
int get_file_size(const char *path, uint32_t *size);
int is_file_exist(const char *path);
// Whole content of the named secure file into buf (cap bytes), its length in
// *len: 0; 1 when there is no such file; -1 on failure (logged).
int sfs_read_file(const char *name, uint8_t *buf, uint32_t cap, uint32_t *len);
// Replaces the named secure file in one step (old or new content after a
// crash): 0, or -1 (logged).
int sfs_write_file(const char *name, const uint8_t *data, uint32_t len);
