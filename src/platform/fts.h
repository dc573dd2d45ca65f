// Encrypted file store: records of 4-byte length, 32-byte tag, 16-byte IV and
// encrypted content, kept under the data root or the persist root.
#pragma once
#include <cstdint>

#include "qsee/qsee_fs.h"

#define FTS_DATA_ROOT "/data/vendor/otrp"
#define FTS_PERSIST_ROOT "/mnt/vendor/persist/data/otrp"

// Open flags of fts_open (those of the platform's file calls), and the
// origins of fts_lseek.
constexpr int FTS_O_RDONLY = QSEE_O_RDONLY;
constexpr int FTS_O_RDWR = QSEE_O_RDWR;
constexpr int FTS_O_CREAT = QSEE_O_CREAT;
constexpr int FTS_O_TRUNC = QSEE_O_TRUNC;
constexpr int FTS_SEEK_SET = QSEE_SEEK_SET;
constexpr int FTS_SEEK_END = QSEE_SEEK_END;

// Result codes (32-bit).
constexpr int FTS_ERR_READ = static_cast<int>(0x85FFFFF4u);    // open/size/read/decrypt failure
constexpr int FTS_ERR_WRITE = static_cast<int>(0x85FFFFF3u);   // size query/encrypt/tag/write failure
constexpr int FTS_ERR_NOMEM = static_cast<int>(0x85FFFFFAu);   // no memory
constexpr int FTS_FILE_ERR_READ = 0x7A00000C;                  // whole-file read after the open
constexpr int FTS_FILE_ERR_NOMEM = 0x7A000006;                 // no memory, or no path
constexpr int FTS_ERR_RM = 0x7A00000E;                         // the file cannot be removed

void fts_set_root_path_to_data(void);
void fts_set_root_path_to_persist(void);
// On: every name stands for its self-test file "." name ".fts-test" of the
// same root, apart from the live files (the database self-test). Off: live.
void fts_set_selftest_names(int on);
// 1 while the self-test names are on, else 0.
int fts_selftest_names_on(void);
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

// A file beneath the current root as the bytes it holds, without the record
// format. fts_file_exists: 1 when the name is taken (also by a file that
// cannot be opened), 0 when there is no such file, -1 when that cannot be
// told (no path could be built for the name). fts_read_raw: 0 and a new
// platform-heap buffer of *len bytes (release with tz_free), 1 when there is
// no such file, -1 when it cannot be read. fts_write_raw replaces the file's
// bytes in one step once they are flushed: 0, or -1.
int fts_file_exists(const char *name);
int fts_read_raw(const char *name, uint8_t **bytes, uint32_t *len);
int fts_write_raw(const char *name, const uint8_t *bytes, uint32_t len);
// The integrity tag a file's record carries (32 bytes, which differ for every
// write, since each has a fresh IV) and the file's size, read from its
// header without decrypting anything: 0, 1 when there is no such file, -1
// when it cannot be read or holds no whole header.
int fts_record_tag(const char *name, uint8_t tag[32], uint64_t *size);

// Removals prepared ahead: every path is composed (the memory taken) when a
// name is added, so that running them later needs no memory and cannot fail
// for the lack of it. Used to remove files only once the database that no
// longer names them is saved. fts_removal_add: 0, or FTS_FILE_ERR_NOMEM
// (nothing added). fts_removal_run removes each file (and any record an
// interrupted write left beside it) in the order added, failures ignored, and
// empties the list; fts_removal_drop empties it and removes nothing.
struct fts_removal {
  struct fts_removal_path *first = nullptr;
  struct fts_removal_path *last = nullptr;
};
int fts_removal_add(fts_removal *r, const char *name);
void fts_removal_run(fts_removal *r);
void fts_removal_drop(fts_removal *r);
