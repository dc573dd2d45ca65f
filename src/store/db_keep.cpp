// Keeps the bytes of a database file that could not be loaded completely: a
// raw copy (record header, tag and encrypted content as they are) beside
// "sd_data_base", under a name no save writes, so that nothing of it is lost
// whatever later happens to the file itself.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_fs.h"
#include "store/db_internal.h"

namespace {

constexpr int kMaxCopies = 10;

struct RawFile {
  uint8_t *bytes = nullptr;
  uint32_t len = 0;
  bool present = false;
  ~RawFile() { tz_free(bytes); }
};

std::string data_path(const char *name) { return std::string(FTS_DATA_ROOT) + "/" + name; }

// Reads a whole file as it lies on the file system; false on any failure
// (present tells a missing file from an unreadable one).
bool read_raw(const std::string &path, RawFile *out) {
  int fd = qsee_fs::open(path.c_str(), QSEE_O_RDONLY);
  if (fd < 0) return false;
  out->present = true;
  qsee_fs::file_stat st{};
  bool ok = qsee_fs::fstat(fd, &st) == 0 && st.st_size < 0x80000000u;
  if (ok) {
    out->len = static_cast<uint32_t>(st.st_size);
    out->bytes = static_cast<uint8_t *>(tz_malloc(out->len ? out->len : 1));
    ok = out->bytes != nullptr;
  }
  uint32_t done = 0;
  while (ok && done < out->len) {
    int32_t n = qsee_fs::read(fd, out->bytes + done, out->len - done);
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  qsee_fs::close(fd);
  return ok;
}

// Writes bytes to a fresh file and moves it into place in one step.
bool write_raw(const std::string &path, const uint8_t *bytes, uint32_t len) {
  std::string tmp = path + ".tmp";
  int fd = qsee_fs::open(tmp.c_str(), QSEE_O_WRONLY | QSEE_O_CREAT | QSEE_O_TRUNC);
  if (fd < 0) return false;
  bool ok = true;
  uint32_t done = 0;
  while (ok && done < len) {
    int32_t n = qsee_fs::write(fd, bytes + done, len - done);
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  if (ok) ok = qsee_fs::fsync(fd) == 0;
  qsee_fs::close(fd);
  if (ok) ok = qsee_fs::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) qsee_fs::unlink(tmp.c_str());
  return ok;
}

}  // namespace

bool db_file_missing(void) {
  int fd = qsee_fs::open(data_path(DB_FILE_NAME).c_str(), QSEE_O_RDONLY);
  if (fd >= 0) {
    qsee_fs::close(fd);
    return false;
  }
  return qsee_fs::get_error_number() == ENOENT;
}

int db_keep_unloaded_copy(char *kept, uint32_t cap) {
  RawFile src;
  if (!read_raw(data_path(DB_FILE_NAME), &src)) {
    TZ_ERR("read %s failed", DB_FILE_NAME);
    return -1;
  }
  if (src.len == 0) return 1;  // an empty file holds nothing to lose
  char name[64];
  for (int i = 0; i < kMaxCopies; ++i) {
    if (i == 0) snprintf(name, sizeof name, "%s.unloaded", DB_FILE_NAME);
    else snprintf(name, sizeof name, "%s.unloaded.%d", DB_FILE_NAME, i);
    std::string path = data_path(name);
    RawFile old;
    bool readable = read_raw(path, &old);
    if (old.present) {
      // A copy of the same bytes is kept already; a different one stays as it is.
      if (readable && old.len == src.len && std::memcmp(old.bytes, src.bytes, src.len) == 0) {
        snprintf(kept, cap, "%s", name);
        return 0;
      }
      continue;
    }
    if (!write_raw(path, src.bytes, src.len)) {
      TZ_ERR("write file %s failed", name);
      return -1;
    }
    snprintf(kept, cap, "%s", name);
    return 0;
  }
  TZ_ERR("no free name for a copy of %s", DB_FILE_NAME);
  return -1;
}
