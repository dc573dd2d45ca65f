// Encrypted file store: whole-file operations (size query, write, read,
// removal, and removals prepared ahead). A whole-file write goes into a new
// record beside the file, is flushed, and then replaces the file in one
// rename, so that an interrupted write leaves the old content or the new
// one, never a broken record.
#include <cstring>

#include "platform/fts.h"
#include "platform/fts_internal.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_fs.h"

uint32_t fts_get_file_size(const char *name) {
  int fd = fts_open(name, FTS_O_RDWR);
  if (fd < 0) {
    TZ_ERR("open %s fail", name ? name : "(null)");
    return 0;
  }
  qsee_fs::file_stat st;
  if (qsee_fs::fstat(fd, &st) != 0) {
    TZ_ERR("get record sile fail, ignored");
    fts_close(fd);
    return 0;
  }
  fts_close(fd);
  if (st.st_size < FTS_HDR_LEN) return 0;
  uint64_t n = st.st_size - FTS_HDR_LEN;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

int fts_write_file(const char *name, const uint8_t *data, uint32_t len) {
  if (!name || !data || len == 0) return -1;
  TzPtr<char> path(fts_compose_path(name));
  TzPtr<char> new_path(path ? fts_compose_new_path(name) : nullptr);
  if (!path || !new_path) return FTS_ERR_READ;  // the composition said why
  int fd = fts_open_path(new_path.get(), FTS_O_RDWR | FTS_O_CREAT | FTS_O_TRUNC);
  if (fd < 0) {
    TZ_ERR("open record fail - read, eno: %d", qsee_fs::get_error_number());
    // The open may have made the file before it failed (no memory to track
    // the descriptor): the new record's name is never left behind.
    qsee_fs::unlink(new_path.get());
    return FTS_ERR_READ;
  }
  int put = fts_write(fd, data, len);
  if (put < 0 || static_cast<uint32_t>(put) != len) {
    TZ_ERR("write fts test fail");
    fts_close(fd);
    qsee_fs::unlink(new_path.get());
    return FTS_ERR_WRITE;
  }
  if (qsee_fs::fsync(fd) != 0) {
    TZ_ERR("sync record fail, eno: %d", qsee_fs::get_error_number());
    fts_close(fd);
    qsee_fs::unlink(new_path.get());
    return FTS_ERR_WRITE;
  }
  if (fts_close(fd) != 0) {
    TZ_ERR("close record fail, eno: %d", qsee_fs::get_error_number());
    qsee_fs::unlink(new_path.get());
    return FTS_ERR_WRITE;
  }
  if (qsee_fs::rename(new_path.get(), path.get()) != 0) {
    TZ_ERR("replace record fail, eno: %d", qsee_fs::get_error_number());
    qsee_fs::unlink(new_path.get());
    return FTS_ERR_WRITE;
  }
  return 0;
}

int fts_read_file(const char *name, uint8_t *buf, uint32_t *len) {
  if (!name || !buf || !len || *len == 0) return -1;
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return FTS_FILE_ERR_NOMEM;
  int fd = fts_open_path(path.get(), FTS_O_RDONLY);
  if (fd < 0) {
    TZ_ERR("open record fail - read, eno: %d", qsee_fs::get_error_number());
    return FTS_ERR_READ;
  }
  SecretBuf record;
  uint32_t content_len = 0;
  FtsReadStatus st = fts_read_record(fd, __func__, FtsReader::read_file, &record, &content_len);
  fts_close(fd);
  if (st == FtsReadStatus::nomem) return FTS_FILE_ERR_NOMEM;
  if (st != FtsReadStatus::ok) return FTS_FILE_ERR_READ;
  uint32_t n = content_len < *len ? content_len : *len;
  if (n) std::memcpy(buf, record.get() + FTS_HDR_LEN, n);
  *len = n;
  return 0;
}

namespace {
int remove_file(const char *caller, const char *name) {
  TzPtr<char> path(fts_compose_path(name));
  if (!path) {
    TZ_ERR_AS(caller, "get_filename error");
    return FTS_FILE_ERR_NOMEM;
  }
  // A record left beside the file by an interrupted write goes with it.
  TzPtr<char> new_path(fts_compose_new_path(name));
  if (new_path) qsee_fs::unlink(new_path.get());
  return qsee_fs::unlink(path.get()) == 0 ? 0 : FTS_ERR_RM;
}
}  // namespace

int fts_rm(const char *name) { return remove_file(__func__, name); }
int fts_delete_file(const char *name) { return remove_file(__func__, name); }

struct fts_removal_path {
  fts_removal_path *next;
  char *path;
};

namespace {
int add_path(fts_removal *r, char *path) {
  if (!path) return FTS_FILE_ERR_NOMEM;
  auto *node = static_cast<fts_removal_path *>(tz_malloc(sizeof(fts_removal_path)));
  if (!node) {
    tz_free(path);
    return FTS_FILE_ERR_NOMEM;
  }
  node->next = nullptr;
  node->path = path;
  if (r->last) r->last->next = node;
  else r->first = node;
  r->last = node;
  return 0;
}

void release(fts_removal *r, bool remove) {
  fts_removal_path *p = r->first;
  r->first = r->last = nullptr;
  while (p) {
    fts_removal_path *next = p->next;
    if (remove) qsee_fs::unlink(p->path);
    tz_free(p->path);
    tz_free(p);
    p = next;
  }
}
}  // namespace

int fts_removal_add(fts_removal *r, const char *name) {
  if (!r || !name) return -1;
  // The record an interrupted write left beside the file first, as fts_rm does.
  fts_removal_path *mark = r->last;
  if (add_path(r, fts_compose_new_path(name)) != 0 || add_path(r, fts_compose_path(name)) != 0) {
    // Nothing of this name stays in the list.
    fts_removal_path *p = mark ? mark->next : r->first;
    if (mark) mark->next = nullptr;
    else r->first = nullptr;
    r->last = mark;
    while (p) {
      fts_removal_path *next = p->next;
      tz_free(p->path);
      tz_free(p);
      p = next;
    }
    return FTS_FILE_ERR_NOMEM;
  }
  return 0;
}

void fts_removal_run(fts_removal *r) {
  if (r) release(r, true);
}

void fts_removal_drop(fts_removal *r) {
  if (r) release(r, false);
}
