// File access of the TEE to the normal world's file system, and the
// platform's file-protection services (device-bound encryption and tags).
//
// The file calls take the TA's absolute paths (for example
// "/data/vendor/otrp/sd_data_base"); the host maps them under DIR/fs/ of the
// current device and refuses any path that would leave it. They live in the
// namespace qsee_fs so that they never mix with the host's own C library
// calls of the same names: the TA writes qsee_fs::open(...), qsee_fs::read(...).
// Results follow the C library: a descriptor or a count, or -1 with the
// platform error number kept for get_error_number().
#pragma once
#include <cstdint>

// Open flags as the platform takes them (numerically those of Linux).
#define QSEE_O_RDONLY 0x0
#define QSEE_O_WRONLY 0x1
#define QSEE_O_RDWR 0x2
#define QSEE_O_CREAT 0x40
#define QSEE_O_EXCL 0x80
#define QSEE_O_TRUNC 0x200
#define QSEE_O_APPEND 0x400
// Seek origins.
#define QSEE_SEEK_SET 0
#define QSEE_SEEK_CUR 1
#define QSEE_SEEK_END 2

namespace qsee_fs {

struct file_stat {
  uint64_t st_size;  // file size in bytes
  uint32_t st_mode;  // permission bits
};

// flags: a combination of QSEE_O_*; mode: permissions when a file is created
// (the host creates files readable and writable by their owner only).
int open(const char *path, int flags, uint32_t mode = 0600);
// Same as open(path, QSEE_O_WRONLY | QSEE_O_CREAT | QSEE_O_TRUNC, mode).
int creat(const char *path, uint32_t mode);
int32_t read(int fd, void *buf, uint32_t count);
// May write fewer bytes than asked (a short write); -1 when nothing was written.
int32_t write(int fd, const void *buf, uint32_t count);
int64_t lseek(int fd, int64_t offset, int whence);
int fstat(int fd, file_stat *st);
// Flushes the file's content to stable storage.
int fsync(int fd);
int close(int fd);
int unlink(const char *path);
// Replaces to_path by from_path in one step (both on the same file tree);
// afterwards to_path holds either its old or the new content, never neither.
int rename(const char *from_path, const char *to_path);
// Error number (errno value) of the last failed file call; 0 after none.
int get_error_number(void);

}  // namespace qsee_fs

// ---- File protection, with keys bound to the device ----
// Encrypts len bytes in place (same length) with a fresh IV written to iv[16].
int qsee_fts_encrypt(uint8_t *data, uint32_t len, uint8_t iv[16]);
// Reverses qsee_fts_encrypt with the IV it produced.
int qsee_fts_decrypt(uint8_t *data, uint32_t len, const uint8_t iv[16]);
// 32-byte tag over the bytes (the same tag for the same bytes on one device).
int qsee_fts_integrity_protect(const uint8_t *data, uint32_t len, uint8_t tag[32]);
