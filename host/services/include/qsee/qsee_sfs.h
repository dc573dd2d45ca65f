// The TEE's secure file system: listing and removal. On the host it is the
// directory DIR/sfs/ of the current device.
#pragma once
#include <cstdint>

#define QSEE_SFS_NAME_MAX 64
// One listing entry: 72 bytes, beginning with the zero-terminated name.
struct qsee_sfs_file_entry {
  char name[QSEE_SFS_NAME_MAX];
  uint64_t size;
};
static_assert(sizeof(qsee_sfs_file_entry) == 72, "an SFS list entry is 72 bytes");

// Fills *list (an array of *count entries, in name order) and returns 0; a
// non-zero code when the list cannot be had. An empty file system gives a
// count of 0 and may give a null list. Release with qsee_sfs_clean_file_list.
int qsee_sfs_get_file_list(qsee_sfs_file_entry **list, uint32_t *count);
// Removes the named file; 0, or a non-zero code.
int qsee_sfs_rm(const char *name);
void qsee_sfs_clean_file_list(qsee_sfs_file_entry *list);
