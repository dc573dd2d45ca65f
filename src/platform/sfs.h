// Secure file system wrappers: the self-test's clean-out and small file helpers.
#pragma once
#include <cstdint>

void sfs_dump_file_list(void);
int sfs_reset_file(void);
int get_file_size(const char *path, uint32_t *size);
int is_file_exist(const char *path);
