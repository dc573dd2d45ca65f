// The TEE's secure file system: listing, removal, and whole-file reads and
// replacements. On the host it is the directory DIR/sfs/ of the current
// device, which the normal world cannot write on a real device.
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
// Reads the whole named file into buf (cap bytes) and stores its length in
// *len; 0, 1 when there is no such file, another non-zero code on failure
// (also for a file longer than cap).
int qsee_sfs_read(const char *name, uint8_t *buf, uint32_t cap, uint32_t *len);
// Replaces the named file with data in one step: after a crash at any point
// the file holds its old content or the new one. 0, or a non-zero code.
int qsee_sfs_write(const char *name, const uint8_t *data, uint32_t len);
