// Encrypted file store: files beneath the current root taken as the bytes
// they hold, without the record format, for keeping a copy of a file the
// store cannot read. A raw write goes beside its file first, like a whole-file
// write, and replaces it in one rename once flushed.
#include <cerrno>
#include <cstring>

#include "platform/fts.h"
#include "platform/fts_internal.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_fs.h"

int fts_file_exists(const char *name) {
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return -1;  // cannot tell (the composition said why)
  int fd = qsee_fs::open(path.get(), QSEE_O_RDONLY);
  if (fd >= 0) {
    qsee_fs::close(fd);
    return 1;
  }
  return qsee_fs::get_error_number() == ENOENT ? 0 : 1;
}

int fts_read_raw(const char *name, uint8_t **bytes, uint32_t *len) {
  if (!bytes || !len) return -1;
  *bytes = nullptr;
  *len = 0;
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return -1;
  int fd = qsee_fs::open(path.get(), QSEE_O_RDONLY);
  if (fd < 0) return qsee_fs::get_error_number() == ENOENT ? 1 : -1;
  qsee_fs::file_stat st{};
  bool ok = qsee_fs::fstat(fd, &st) == 0 && st.st_size < 0x80000000u;
  uint32_t size = ok ? static_cast<uint32_t>(st.st_size) : 0;
  TzPtr<uint8_t> buf(ok ? static_cast<uint8_t *>(tz_malloc(size ? size : 1)) : nullptr);
  ok = ok && buf;
  uint32_t done = 0;
  while (ok && done < size) {
    int32_t n = qsee_fs::read(fd, buf.get() + done, size - done);
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  qsee_fs::close(fd);
  if (!ok) return -1;
  *bytes = buf.release();
  *len = size;
  return 0;
}

int fts_write_raw(const char *name, const uint8_t *bytes, uint32_t len) {
  if (!bytes && len) return -1;
  TzPtr<char> path(fts_compose_path(name));
  TzPtr<char> new_path(path ? fts_compose_new_path(name) : nullptr);
  if (!path || !new_path) return -1;
  int fd = qsee_fs::open(new_path.get(), QSEE_O_WRONLY | QSEE_O_CREAT | QSEE_O_TRUNC);
  if (fd < 0) return -1;
  bool ok = true;
  uint32_t done = 0;
  while (ok && done < len) {
    int32_t n = qsee_fs::write(fd, bytes + done, len - done);
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  if (ok) ok = qsee_fs::fsync(fd) == 0;
  if (qsee_fs::close(fd) != 0) ok = false;
  if (ok) ok = qsee_fs::rename(new_path.get(), path.get()) == 0;
  if (!ok) qsee_fs::unlink(new_path.get());
  return ok ? 0 : -1;
}

int fts_record_tag(const char *name, uint8_t tag[32], uint64_t *size) {
  if (!tag || !size) return -1;
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return -1;
  int fd = qsee_fs::open(path.get(), QSEE_O_RDONLY);
  if (fd < 0) return qsee_fs::get_error_number() == ENOENT ? 1 : -1;
  qsee_fs::file_stat st{};
  uint8_t head[FTS_TAG_OFF + 32];
  const bool ok = qsee_fs::fstat(fd, &st) == 0 && st.st_size >= FTS_HDR_LEN &&
                  qsee_fs::read(fd, head, sizeof head) == static_cast<int32_t>(sizeof head);
  qsee_fs::close(fd);
  if (!ok) return -1;
  std::memcpy(tag, head + FTS_TAG_OFF, 32);
  *size = st.st_size;
  return 0;
}
